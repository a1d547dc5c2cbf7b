#include "main/serve_routers.h"

#include "runtime/api_error.h"

namespace cli {

namespace {

namespace asio = boost::asio;

class UnavailableApi final : public server::Handler {
public:
    explicit UnavailableApi(std::string message) : message_(std::move(message)) {}

    asio::awaitable<http::Response> handle(http::Request&) override {
        co_return runtime::ApiError{message_, 503}.into_response();
    }

private:
    // Owned by the handler, since the router outlives the call that built the text.
    std::string message_;
};

}  // namespace

server::Router unavailable_api(std::string what) {
    return std::make_shared<UnavailableApi>(std::move(what) + " is not available in this build yet");
}

}  // namespace cli
