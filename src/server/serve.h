#pragma once
// Listener tasks: accept connections under a connection limit and serve each one until the
// shutdown token fires, then let them drain for a bounded time.
//
// A listener has one accept loop per worker (each on its own socket of the Listener); every
// connection stays on the worker that accepted it. A task returns success after an orderly
// shutdown, or the error that ended it ("listener accept failed: ...").

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/error.h"
#include "base/semaphore.h"
#include "server/counters.h"
#include "server/handler.h"
#include "server/listener.h"
#include "server/settings.h"
#include "server/tls_mode.h"

namespace server {

// What one accept loop is given.
struct ServeInner {
    Listener listener;
    Router router;
    base::CancellationToken shutdown;
    // Bounds the open connections; one permit per connection, taken without waiting.
    std::shared_ptr<base::Semaphore> permits;
    // How long connections may take to finish once shutdown began.
    std::chrono::nanoseconds drain = std::chrono::seconds(10);
    std::shared_ptr<Counters> metrics;  // optional
    Http1Settings http1;
    // Absent: cleartext only. Otherwise each connection first completes a TLS handshake, which
    // must be done within kTlsHandshakeBudget of the accept.
    std::optional<TlsMode> tls;
    // Cleartext HTTP/2 (h2c): by prior knowledge (a connection that opens with the client
    // preface) and by HTTP/1.1 Upgrade. Ignored with `tls`.
    bool h2c = false;
    // Where HTTP/2 connections take the extended-CONNECT switch from (optional: off without).
    std::shared_ptr<const SnapshotSource> snapshots;
    // HTTP/2 connections end after this long without a byte moving either way.
    std::chrono::nanoseconds http2_idle = std::chrono::seconds(300);
};

inline constexpr std::chrono::seconds kTlsHandshakeBudget{10};

asio::awaitable<base::Status> serve_inner(ServeInner settings);

// A listener with a connection limit of its own.
asio::awaitable<base::Status> serve(Listener listener, std::chrono::nanoseconds drain, Router router,
                                    base::CancellationToken shutdown, std::size_t connection_limit,
                                    std::shared_ptr<Counters> metrics = nullptr, Http1Settings http1 = {});

// A listener speaking TLS with one fixed configuration; cleartext connections (first byte not a
// TLS handshake record) are answered by `cleartext_router` instead.
asio::awaitable<base::Status> serve_tls_with_plain_redirect(Listener listener, std::chrono::nanoseconds drain,
                                                            Router router, Router cleartext_router,
                                                            base::CancellationToken shutdown,
                                                            std::shared_ptr<const tls::ServerConfig> config,
                                                            std::size_t connection_limit, Http1Settings http1 = {});

// A public frontend listener: its connections count against the semaphore shared by every
// frontend listener. With `tls`, every connection speaks TLS with the configuration chosen from
// the current snapshot.
asio::awaitable<base::Status> serve_frontend(Listener listener, std::chrono::nanoseconds drain, Router router,
                                             base::CancellationToken shutdown, std::shared_ptr<base::Semaphore> permits,
                                             std::shared_ptr<Counters> metrics, Http1Settings http1 = {},
                                             std::optional<TlsMode::Snapshot> tls = std::nullopt, bool h2c = false,
                                             std::shared_ptr<const SnapshotSource> snapshots = nullptr);

}  // namespace server
