#pragma once
// The task of one HTTP/3 request once its head has arrived: the head checks, the request as the
// router sees it, and the router's response written back on the stream.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "http/message.h"
#include "http/request_stream.h"
#include "net/address.h"
#include "server/handler.h"

namespace http3 {

namespace asio = boost::asio;

// Stream error codes (RFC 9114).
inline constexpr std::uint64_t kH3NoError = 0x0100;
inline constexpr std::uint64_t kH3InternalError = 0x0102;
inline constexpr std::uint64_t kH3RequestRejected = 0x010b;
inline constexpr std::uint64_t kH3RequestCancelled = 0x010c;

struct RequestContext {
    server::Router router;
    net::SocketAddress peer;
    net::SocketAddress local;
    base::CancellationToken shutdown;
    std::chrono::nanoseconds send_timeout = std::chrono::seconds(60);
};

// Serves `request` (version HTTP/3, regular fields, :protocol as its ConnectProtocol) on the
// stream's halves. A head with connection-specific fields resets the response side with
// H3_MESSAGE_ERROR before the router sees it; a response that cannot be completed resets it
// with H3_INTERNAL_ERROR.
asio::awaitable<void> serve_request(http::Request request, std::shared_ptr<http::StreamSender> sender,
                                    std::shared_ptr<http::StreamReceiver> receiver, RequestContext context);

}  // namespace http3
