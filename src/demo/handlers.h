#pragma once
// The answers of the demo backend. None keeps anything between requests.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "http/message.h"

namespace demo {

namespace asio = boost::asio;

// 200, the welcome document as "text/html; charset=utf-8".
http::Response index();

// 200, "application/json": what the request looked like (method, target, version and the
// forwarding headers). The body is ignored.
http::Response inspect(const http::Request& request);

// 200, the request body passed back as it arrives, with the request's content type if it has one.
http::Response echo(http::Request& request);

// 200, a public object fresh for 30 seconds stamped with the wall-clock time in milliseconds.
http::Response cache_demo();

// The cache demo body for a given stamp.
std::string cache_demo_body(std::uint64_t stamp_ms);

// 200, eight plain-text pieces, each 300 ms after the previous one was taken.
http::Response stream();

// The WebSocket opening handshake: a refusal, or 101 and then an echo task started on `executor`
// once the server hands the connection over.
http::Response websocket(http::Request& request, const asio::any_io_executor& executor);

// 200, the JSON notice every other path gets.
http::Response fallback();

// 405 with "allow: GET,HEAD" and no body.
http::Response method_not_allowed();

}  // namespace demo
