#include "proxy/router.h"

#include "proxy/observe.h"
#include "server/extensions.h"

namespace proxy {

namespace {

// A request without its connection's addresses (the front end always inserts both).
asio::awaitable<http::Response> missing_extension(std::string_view type) {
    http::Response response;
    response.status = 500;
    response.headers.append(http::Token::content_type, "text/plain; charset=utf-8");
    response.body = http::Body::from_string("Missing request extension: " + std::string(type) + "\n");
    co_return response;
}

class Router final : public server::Handler {
public:
    explicit Router(Services services) : services_(std::make_shared<const Services>(std::move(services))) {}

    // No coroutine itself: the guard, then the observation layer's awaitable.
    asio::awaitable<http::Response> handle(http::Request& request) override {
        if (!request.extensions.contains<server::PeerAddr>()) return missing_extension("server::PeerAddr");
        if (!request.extensions.contains<server::LocalAddr>()) return missing_extension("server::LocalAddr");
        return observe(services_, request);
    }

private:
    std::shared_ptr<const Services> services_;
};

}  // namespace

server::Router router(Services services) { return std::make_shared<Router>(std::move(services)); }

}  // namespace proxy
