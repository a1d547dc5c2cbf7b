#include "main/serve_routers.h"

#include "runtime/api_error.h"

namespace cli {

namespace {

namespace asio = boost::asio;

class ProxyStandIn final : public server::Handler {
public:
    explicit ProxyStandIn(std::shared_ptr<runtime::App> app) : app_(std::move(app)) {}

    asio::awaitable<http::Response> handle(http::Request&) override {
        const auto snapshot = app_->load();  // held for the whole request
        http::Response response;
        response.status = 503;
        response.headers.set(http::Token::content_type, "text/plain; charset=utf-8");
        response.headers.set(http::Token::cache_control, "no-store");
        response.body = http::Body::from_static("ZelGate: proxy pipeline not built yet\n");
        co_return response;
    }

private:
    std::shared_ptr<runtime::App> app_;
};

class UnavailableApi final : public server::Handler {
public:
    explicit UnavailableApi(std::string message) : message_(std::move(message)) {}

    asio::awaitable<http::Response> handle(http::Request&) override {
        co_return runtime::ApiError{message_, 503}.into_response();
    }

private:
    std::string message_;
};

}  // namespace

server::Router proxy_stand_in(std::shared_ptr<runtime::App> app) {
    return std::make_shared<ProxyStandIn>(std::move(app));
}

server::Router unavailable_api(std::string what) {
    return std::make_shared<UnavailableApi>(std::move(what) + " is not available in this build yet");
}

}  // namespace cli
