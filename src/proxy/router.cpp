#include "proxy/router.h"

#include <array>
#include <memory>

#include "base/worker.h"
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
    explicit Router(Services services) : services_(std::make_shared<const Services>(std::move(services))) {
        for (auto& handle : per_worker_) {
            const auto count = std::make_shared<const CountOfItsOwn>(services_);
            handle = std::shared_ptr<const Services>(count, services_.get());
        }
    }

    // No coroutine itself: the challenge slot, the guard, then the observation layer's awaitable.
    asio::awaitable<http::Response> handle(http::Request& request) override {
        if (services_->challenges && services_->challenges->claims(request)) {
            return services_->challenges->answer(request);
        }
        if (!request.extensions.contains<server::PeerAddr>()) return missing_extension("server::PeerAddr");
        if (!request.extensions.contains<server::LocalAddr>()) return missing_extension("server::LocalAddr");
        const auto worker = base::current_worker();
        return observe(worker ? per_worker_[*worker % per_worker_.size()] : services_, request);
    }

private:
    // Every request's record keeps a handle on the services. A worker's requests take its own
    // handle, which keeps the services alive through a count no other worker writes (one count
    // shared by all would be one cache line every worker writes twice per request).
    struct alignas(64) CountOfItsOwn {
        std::shared_ptr<const Services> services;
    };

    std::shared_ptr<const Services> services_;
    std::array<std::shared_ptr<const Services>, 64> per_worker_;
};

}  // namespace

server::Router router(Services services) { return std::make_shared<Router>(std::move(services)); }

}  // namespace proxy
