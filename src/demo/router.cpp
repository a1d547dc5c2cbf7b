/*
 * Routes each request by its path and returns the matching demo answer. The target is first
 * reduced to a route, then the method is checked for the routes that are limited to GET and HEAD,
 * and only then does a handler run. Plain handlers run inside handle() itself and their finished
 * response is wrapped in an awaitable; the WebSocket handshake runs when it is awaited. The router
 * holds no state.
 */
#include "demo/router.h"

#include <boost/asio/this_coro.hpp>

#include "demo/handlers.h"
#include "http/target.h"

namespace demo {

namespace {

enum class Route { index, websocket, cache_demo, inspect, echo, stream, fallback };

Route match(std::string_view target) {
    const http::TargetParts parts = http::parse_target(target);
    std::string_view path = parts.path;
    if (path.empty() && (parts.form == http::TargetForm::origin || parts.form == http::TargetForm::absolute)) {
        path = "/";
    }
    if (path == "/") return Route::index;
    if (path == "/ws") return Route::websocket;
    if (path == "/cache-demo") return Route::cache_demo;
    if (path == "/inspect") return Route::inspect;
    if (path == "/echo") return Route::echo;
    if (path == "/stream") return Route::stream;
    return Route::fallback;
}

// Every answer but the WebSocket handshake is ready when handle() returns; one small coroutine
// hands it over.
asio::awaitable<http::Response> ready(http::Response response) { co_return response; }

// A coroutine because the executor for the echo task can only be had by awaiting it. It keeps a
// reference, so the request must live until the response is there.
asio::awaitable<http::Response> handshake(http::Request& request) {
    co_return websocket(request, co_await asio::this_coro::executor);
}

class Router final : public server::Handler {
public:
    asio::awaitable<http::Response> handle(http::Request& request) override {
        const Route route = match(request.target);
        const bool get_only =
            route == Route::index || route == Route::websocket || route == Route::cache_demo || route == Route::stream;
        // Done before the switch, so a refused method starts no work: POST to "/stream" gets 405,
        // while POST to "/echo" passes.
        if (get_only && request.method != http::MethodKind::get && request.method != http::MethodKind::head) {
            return ready(method_not_allowed());
        }
        switch (route) {
            case Route::index: return ready(index());
            case Route::websocket: return handshake(request);
            case Route::cache_demo: return ready(cache_demo());
            case Route::inspect: return ready(inspect(request));
            case Route::echo: return ready(echo(request));
            case Route::stream: return ready(stream());
            case Route::fallback: break;
        }
        return ready(fallback());
    }
};

}  // namespace

server::Router router() { return std::make_shared<Router>(); }

}  // namespace demo
