#pragma once
// One request stream of a multiplexed connection, split in its two halves, as the task serving
// the request drives it: the request side is read as data and trailers, the response side
// written as head, data, trailers and the end. The HTTP/3 server implements it on its streams;
// tunnels borrow both halves for their whole life.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "http/headers.h"
#include "http/message.h"

namespace http {

namespace asio = boost::asio;

class StreamReceiver {
public:
    virtual ~StreamReceiver() = default;

    // The next chunk of request data (valid until the next call), or nothing once the data has
    // ended; an error when the stream failed. Waits while nothing has arrived.
    virtual asio::awaitable<base::Result<std::optional<std::string_view>>> receive_data() = 0;
    // After the data ended: the trailer section, or nothing when the request has none.
    virtual asio::awaitable<base::Result<std::optional<Headers>>> receive_trailers() = 0;
    // Asks the peer to stop sending, with an application error code.
    virtual void stop_sending(std::uint64_t code) = 0;
};

class StreamSender {
public:
    virtual ~StreamSender() = default;

    // The response head (status and header fields; the body is not looked at). Queued: it never
    // waits for the peer.
    virtual asio::awaitable<base::Status> send_head(const Response& head) = 0;
    // One chunk of data; returns once the stream has room for more, or fails once it waited
    // `wait_limit` for room (none: it waits as long as the stream lives).
    virtual asio::awaitable<base::Status> send_data(std::string_view bytes,
                                                    std::optional<std::chrono::nanoseconds> wait_limit) = 0;
    // The trailer section; the stream ends with finish(). Queued, like the head.
    virtual asio::awaitable<base::Status> send_trailers(const Headers& trailers) = 0;
    // Ends the response side. Queued, like the head.
    virtual asio::awaitable<base::Status> finish() = 0;
    // Resets the response side with an application error code.
    virtual void reset(std::uint64_t code) = 0;
};

// A tunnel that takes over both halves of a request stream once the response head has gone out
// (a WebSocket over HTTP/3). A response hands it over as the StreamTunnelHandoff extension.
class StreamTunnel {
public:
    virtual ~StreamTunnel() = default;

    // Runs until the tunnel ends: success after a clean end (the stream finished), otherwise the
    // error that ended it (the stream has been reset by then).
    virtual asio::awaitable<base::Status> run(std::shared_ptr<StreamSender> sender,
                                              std::shared_ptr<StreamReceiver> receiver) = 0;
};

struct StreamTunnelHandoff {
    std::shared_ptr<StreamTunnel> tunnel;
};

}  // namespace http
