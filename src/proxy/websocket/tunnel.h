#pragma once
// The HTTP/1.1 upgrade tunnel: once the client got its 101 and the backend switched protocols,
// a tracked task joins both raw connections, registers the tunnel ("h1-upgrade") and copies
// bytes both ways, metering every read, until either side closes, an I/O error, the idle
// timeout, or a cancellation (an administrative kill or the shutdown). Frames are opaque bytes,
// followed only far enough to know where each ends: when the server shuts down, each side whose
// stream stands between frames is sent a Close with status 1001 before the connections close
// (going_away.h); any other end drops both connections.
//
// Byte directions: bytes read from the client are the session's rx_bytes and the exchange's
// request bytes; bytes read from the backend are tx_bytes and the response bytes.
//
// The idle check and the end-of-tunnel rule are shared with the other tunnel shapes.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/error.h"
#include "http/upgrade.h"
#include "proxy/body/exchange.h"
#include "proxy/websocket/going_away.h"
#include "proxy/websocket/phase.h"
#include "proxy/websocket/tunnels.h"
#include "server/extensions.h"

namespace proxy::websocket {

namespace asio = boost::asio;

// Each direction of a tunnel copies through one buffer of this size, allocated once.
inline constexpr std::size_t kTunnelBufferBytes = 8192;
// How long the tunnel task waits for both connections to switch protocols.
inline constexpr std::chrono::seconds kUpgradeWait{10};

// ---- shared by every tunnel shape ---------------------------------------------------------------

// Whether a tunnel has carried nothing for `idle_timeout`, given when it started and the tunnel
// clock (whole milliseconds from `started` to the last read that returned data). When it has
// not, `next_wait` is how long until it could have: the next idle timer.
struct IdleVerdict {
    bool timed_out = false;
    Clock::duration next_wait{};
};
IdleVerdict idle_check(Clock::time_point now, Clock::time_point started, std::uint64_t last_activity_ms,
                       Clock::duration idle_timeout);

// The error a tunnel ends with when its idle timeout passes: an I/O error of kind "timed out".
base::Error idle_timeout_error();

// Whether a tunnel's transfer result is a normal close: success, or an I/O error of kind
// connection reset, connection aborted, not connected, broken pipe or unexpected end of file.
bool ended_normally(const base::Status& result);

// Records the end of a tunnel on its exchange: a normal close sets the phase tunnel_closed;
// anything else sets body_error, records (tunnel_error, `error`) and counts one WebSocket error
// in the process metrics.
void record_end(body::Exchange& exchange, const base::Status& result, TunnelError error);

// ---- the HTTP/1.1 tunnel ------------------------------------------------------------------------

// One side of a tunnel: its raw connection, metering every read that returns data into the
// exchange, the session and the tunnel clock. Writes, flushes and shutdowns meter nothing.
class MeteredIo {
public:
    MeteredIo(Clock::time_point started, std::unique_ptr<http::UpgradedIo> io, std::shared_ptr<body::Exchange> exchange,
              std::shared_ptr<TunnelSession> session, std::shared_ptr<std::atomic<std::uint64_t>> last_activity,
              bool from_client);
    MeteredIo(MeteredIo&&) noexcept = default;
    MeteredIo& operator=(MeteredIo&&) noexcept = default;
    ~MeteredIo();  // closes the connection

    asio::awaitable<base::Result<std::size_t>> read_some(std::span<char> buffer);
    // Writes, and follows the frames written (`sent_frames`).
    asio::awaitable<base::Status> write_all(std::string_view bytes);
    // Flushes (writes complete before they return) and shuts the sending side down.
    asio::awaitable<base::Status> shutdown_send() { return io_->shutdown_send(); }
    void close() noexcept;

    bool from_client() const { return from_client_; }
    // Where the bytes written to this side stand in its WebSocket framing.
    const FrameBoundary& sent_frames() const { return sent_; }

private:
    void meter(std::size_t n);

    Clock::time_point started_;
    std::unique_ptr<http::UpgradedIo> io_;
    std::shared_ptr<body::Exchange> exchange_;
    std::shared_ptr<TunnelSession> session_;
    std::shared_ptr<std::atomic<std::uint64_t>> last_activity_;
    bool from_client_ = false;
    FrameBoundary sent_;
};

// Carries bytes both ways until the end of the tunnel. Success: both sides closed their sending
// half, or `cancel` was cancelled. Errors: the first I/O error of either direction (a write that
// accepts nothing included), or the idle timeout (`idle_timeout_error`).
asio::awaitable<base::Status> tunnel(MeteredIo& client, MeteredIo& backend, base::CancellationToken cancel,
                                     std::shared_ptr<const std::atomic<std::uint64_t>> last_activity,
                                     Clock::time_point started, Clock::duration idle_timeout);

// At the server's shutdown, once the tunnel's copying stopped: the 1001 Close to each side that
// stands between frames (masked toward the backend), then each sending side shut and the input
// dropped until that side closes too, all within kGoingAwayBound.
inline constexpr std::chrono::seconds kGoingAwayBound{2};
asio::awaitable<void> say_going_away(MeteredIo& client, MeteredIo& backend);

// What the forwarder hands to an HTTP/1.1 tunnel.
struct TunnelStart {
    http::OnUpgrade client;   // the client connection's upgrade handle
    http::OnUpgrade backend;  // the backend connection's upgrade handle
    std::shared_ptr<body::Exchange> exchange;
    std::string upstream;     // the backend's origin text, listed as the tunnel's upstream
    std::optional<server::SharedLease> connection_lease;
    // The request's shutdown token; none: the process's shutdown token.
    std::optional<base::CancellationToken> shutdown;
};

// Starts the tunnel task on `executor` (the request's worker) under the tracker of
// `exchange->services()` and returns at once; the request ends independently. The task waits
// (at most kUpgradeWait) for both connections to switch, registers the tunnel, carries it and
// records its end. False when the tracker no longer accepts tasks (the process is shutting
// down): nothing was started, nothing was recorded.
bool spawn(const asio::any_io_executor& executor, TunnelStart start);

}  // namespace proxy::websocket
