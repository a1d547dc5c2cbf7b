#pragma once
// HTTP/2 connection serving: one connection from the client's preface to its close, over TLS
// (ALPN "h2"), over cleartext by prior knowledge, or after an h2c upgrade. Every request stream
// runs the listener's router in a task of its own, with streaming bodies both ways and flow
// control that follows what the router reads.
//
// The connection is a member of its listener's connection set: shutdown drains it (GOAWAY, PING,
// final GOAWAY), abort drops it and cancels its stream tasks, and its deadlines are checked by the
// set's sweeper: the idle one (no byte moved either way for the idle period) and the one of each
// write (a client that takes nothing of it for the write timeout loses the connection; once the
// connection is ending, its last writes get a few seconds at most).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "http/upgrade.h"
#include "net/address.h"
#include "server/connection_set.h"
#include "server/extensions.h"
#include "server/handler.h"

namespace server {

inline constexpr std::chrono::seconds kHttp2IdleTimeout{300};
// Streams of one connection served at once; further ones are refused.
inline constexpr std::size_t kHttp2MaxStreams = 64;
inline constexpr std::uint32_t kHttp2MaxHeaderList = 32768;
// Response data held per stream while the client has not taken it.
inline constexpr std::size_t kHttp2SendBuffer = 65536;

// A byte stream whose reads and writes fail with "HTTP/2 connection idle timeout" once nothing
// moved for the period. The deadline lives with the connection (its set's sweeper checks it):
// every read or write that moves a byte sets it to now + period; expire() fails what is pending
// and everything after, with the text of the deadline that passed.
class IdleIo final : public http::UpgradedIo {
public:
    // The deadline that ended the stream.
    enum class Expiry : std::uint8_t {
        idle,   // nothing moved for the period
        write,  // a write waited too long for the peer
    };

    IdleIo(std::unique_ptr<http::UpgradedIo> inner, Clock::time_point& deadline, Clock::duration period);

    asio::any_io_executor get_executor() override { return inner_->get_executor(); }
    asio::awaitable<base::Result<std::size_t>> read_some(std::span<char> buffer) override;
    asio::awaitable<base::Status> write_all(std::string_view bytes) override;
    asio::awaitable<base::Status> shutdown_send() override { return inner_->shutdown_send(); }
    void close() noexcept override { inner_->close(); }
    int native_socket() override { return inner_->native_socket(); }

    void expire(Expiry why = Expiry::idle);

    // The failure text of reads and writes once `why` passed.
    static const char* text(Expiry why);

private:
    std::unique_ptr<http::UpgradedIo> inner_;
    Clock::time_point& deadline_;
    Clock::duration period_;
    std::optional<Expiry> expired_;  // why reads and writes fail from now on
};

// What one HTTP/2 connection is given.
struct Http2Context {
    net::SocketAddress peer;
    net::SocketAddress local;
    Router router;
    SharedLease lease;
    base::CancellationToken shutdown;
    std::uint8_t transport = Transport::kCleartext;
    // Announce SETTINGS_ENABLE_CONNECT_PROTOCOL and accept Extended CONNECT (RFC 8441).
    bool extended_connect = false;
    Clock::duration idle_timeout = kHttp2IdleTimeout;
    // The longest one write may wait for the client to take it (the body idle timeout).
    Clock::duration write_timeout = std::chrono::seconds(60);
};

struct ConnectionContext;

// The context of an HTTP/2 connection reached from an accepted one (by ALPN, prior knowledge or an
// h2c upgrade): its addresses, lease and transport, and its listener's router, shutdown token and
// timeouts.
Http2Context http2_context(const ConnectionContext& connection, bool extended_connect);

// Serves one HTTP/2 connection over `io` (whose first bytes are the client's preface) as a member
// of `set`, until it ends. Reports nothing; a connection that ends with an error logs it at debug.
asio::awaitable<void> http2_connection(std::shared_ptr<ConnectionSet> set, std::unique_ptr<http::UpgradedIo> io,
                                       Http2Context context);

}  // namespace server
