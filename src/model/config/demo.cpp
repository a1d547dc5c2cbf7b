#include "model/config/demo.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "json/value.h"

namespace config {
namespace {

boost::json::value demo_vhost_value(const net::SocketAddress& demo_backend) {
    return boost::json::object{
        {"id", "demo"},
        {"frontend",
         boost::json::object{
             {"hosts", boost::json::array{"localhost", "127.0.0.1", "demo.localhost"}},
             {"listener_ids", boost::json::array{"http"}},
         }},
        {"backends", boost::json::array{boost::json::object{
                         {"id", "demo"},
                         {"url", "http://" + net::to_string(demo_backend)},
                         {"allow_private", true},
                     }}},
        {"load_balancing", boost::json::object{{"health_check", boost::json::object{{"mode", "off"}}}}},
        {"routes", boost::json::array{boost::json::object{{"id", "root"}}}},
    };
}

}  // namespace

Config demo_config(const net::SocketAddress& demo_backend) {
    Config config = Config::default_document();
    config.listeners =
        ::settings::Listeners::from_startup(net::SocketAddress{net::IpAddress::v4(127, 0, 0, 1), 8080}, std::nullopt);
    // The value is fixed and always reads (the unit tests hold it to that); a record that came to
    // refuse it would leave the demo without its vhost rather than stop the process.
    if (auto vhost = json::from_value<::vhost::Vhost>(demo_vhost_value(demo_backend))) {
        config.vhosts.push_back(std::move(*vhost));
    }
    return config;
}

}  // namespace config
