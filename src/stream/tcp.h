#pragma once
// The TCP relay of a stream host: every accepted connection is admitted under the host's
// connection limit (taken without waiting), connected to the host's one upstream address and
// relayed byte for byte in both directions until both sides finished, an I/O error, the idle
// timeout or the shutdown.
//
// The listener accepts on one socket per worker; a relay stays on the worker that accepted it.
// Copy buffers come from the worker's pool while a chunk moves, so an idle relay holds none.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/cancellation.h"
#include "base/error.h"
#include "model/stream/host.h"
#include "server/listener.h"

namespace stream {

namespace asio = boost::asio;

// The listener task of one TCP host. On cancellation of `shutdown` it stops accepting, ends the
// relays (at once; connections whose upstream connect is still pending get up to `grace`), and
// returns success; a fatal accept failure ends it with "stream TCP accept failed" and aborts every
// relay of the host.
asio::awaitable<base::Status> serve_tcp(server::Listener listener, Host host, std::chrono::nanoseconds grace,
                                        base::CancellationToken shutdown, std::shared_ptr<Metrics> metrics);

// Relays one connected pair until both directions finished (each end of input is passed on as a
// half-close), `idle` passed without a forwarded chunk, or `shutdown` is cancelled; both sockets
// are closed on return. Answers the first I/O error of either direction.
asio::awaitable<base::Status> relay_tcp(asio::ip::tcp::socket client, asio::ip::tcp::socket upstream,
                                        std::chrono::nanoseconds idle, base::CancellationToken shutdown,
                                        std::shared_ptr<Metrics> metrics);

// Copies one direction until end of input, which is passed on by shutting `to` down for writing.
// Each completely written chunk adds to `counter` and stores the current instant in `activity`.
// Answers the bytes copied (saturating) or the I/O error. Both sockets must be in non-blocking
// mode and stay alive until it returns.
asio::awaitable<base::Result<std::uint64_t>> copy_with_activity(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                                                                std::chrono::steady_clock::time_point& activity,
                                                                std::atomic<std::uint64_t>& counter);

}  // namespace stream
