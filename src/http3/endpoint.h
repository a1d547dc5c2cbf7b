#pragma once
// HTTP/3 endpoints: the UDP sockets of a TLS listener binding (one per worker, so a connection,
// its streams and its request tasks stay on the worker whose socket the kernel gives its
// packets), the QUIC connections they accept, and HTTP/3 over them into the usual router.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/error.h"
#include "config/snapshot.h"
#include "metrics/metrics.h"
#include "model/vhost/listener.h"
#include "server/handler.h"
#include "server/tls_mode.h"
#include "server/workers.h"

namespace http3 {

namespace asio = boost::asio;

// What the connections of an endpoint take from the process.
struct Services {
    server::Router router;
    // The current snapshot: its QUIC TLS configuration for every new connection, and its
    // extended CONNECT switch for every new HTTP/3 connection.
    std::shared_ptr<const server::SnapshotSource> snapshots;
    std::shared_ptr<metrics::Metrics> metrics;
    base::CancellationToken shutdown;
    // A request head must arrive within it.
    std::chrono::nanoseconds head_timeout = std::chrono::seconds(60);
    // Bounds every single send of a response.
    std::chrono::nanoseconds send_timeout = std::chrono::seconds(60);
    // How long connections may take to finish once shutdown began.
    std::chrono::nanoseconds shutdown_timeout = std::chrono::seconds(10);
};

// The bound UDP sockets of one binding, until serve() takes them.
class Bound {
public:
    struct Impl;
    Bound();
    explicit Bound(std::unique_ptr<Impl> impl);
    Bound(Bound&&) noexcept;
    Bound& operator=(Bound&&) noexcept;
    ~Bound();

    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Binds the UDP port of a binding that carries an HTTP/3 record, one socket per worker.
base::Result<Bound> bind(server::Workers& workers, const vhost::Listener& binding, const config::Snapshot& current);

// Serves the endpoint until shutdown, then lets its connections drain and closes them.
asio::awaitable<base::Status> serve(Bound bound, Services services);

}  // namespace http3
