#pragma once
// One request stream of an HTTP/3 connection: its head, the request data not yet read, and the
// response data until the client acknowledged it (the QUIC layer sends from these buffers
// without copying). The connection's callbacks fill it; its request task reads and writes it
// through the connection.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/container/devector.hpp>

#include "http/h2_message.h"
#include "http/message.h"
#include "server/waiter.h"

namespace http3 {

// The largest field section a request head or trailer section may have.
inline constexpr std::size_t kFieldSectionLimit = 32768;

struct Stream {
    explicit Stream(std::int64_t stream_id) : id(stream_id) {}

    std::int64_t id;
    http::H2RequestBuilder builder;
    http::Request request;
    bool in_head_fields = true;
    bool head_ready = false;
    bool head_failed = false;
    server::Waiter head_waiter;

    boost::container::devector<std::string> in;  // allocates nothing while empty
    std::string current;
    bool in_end = false;
    std::optional<http::Headers> in_trailers;
    std::optional<std::string> in_error;
    bool reading_stopped = false;
    bool malformed = false;  // reset with H3_MESSAGE_ERROR; the HTTP/3 layer reads no more of it
    server::Waiter in_waiter;

    std::deque<std::string> out;
    std::size_t handed = 0;      // chunks at the front handed to the HTTP/3 layer
    std::size_t front_acked = 0;  // bytes of out.front() acknowledged
    std::size_t unsent = 0;
    std::uint64_t unacked = 0;  // handed to the HTTP/3 layer, not yet acknowledged
    bool out_eof = false;
    std::optional<http::Headers> out_trailers;
    bool response_submitted = false;
    std::optional<std::string> out_error;
    server::Waiter out_waiter;

    bool closed = false;
    boost::asio::cancellation_signal cancel;
};

}  // namespace http3
