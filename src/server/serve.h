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

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/error.h"
#include "base/semaphore.h"
#include "server/counters.h"
#include "server/handler.h"
#include "server/listener.h"
#include "server/settings.h"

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
};

asio::awaitable<base::Status> serve_inner(ServeInner settings);

// A listener with a connection limit of its own.
asio::awaitable<base::Status> serve(Listener listener, std::chrono::nanoseconds drain, Router router,
                                    base::CancellationToken shutdown, std::size_t connection_limit,
                                    std::shared_ptr<Counters> metrics = nullptr, Http1Settings http1 = {});

// A public frontend listener: its connections count against the semaphore shared by every
// frontend listener.
asio::awaitable<base::Status> serve_frontend(Listener listener, std::chrono::nanoseconds drain, Router router,
                                             base::CancellationToken shutdown,
                                             std::shared_ptr<base::Semaphore> permits,
                                             std::shared_ptr<Counters> metrics, Http1Settings http1 = {});

}  // namespace server
