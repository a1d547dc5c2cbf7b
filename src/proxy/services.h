#pragma once
// What the request pipeline reads of the process state: the published configuration, the
// counters, the log hub, the in-flight limit, the body idle timeout, the HTTP/3 endpoints and the
// stages later steps plug in. The application state builds one at start-up; the pipeline never
// reaches the application state itself.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"
#include "base/cancellation.h"
#include "base/semaphore.h"
#include "base/task_tracker.h"
#include "basic_auth/limits.h"
#include "basic_auth/remembered.h"
#include "config/snapshot.h"
#include "geoip/country_lookup.h"
#include "http/message.h"
#include "http3/advertise.h"
#include "logging/logs.h"
#include "metrics/metrics.h"
#include "model/compression/policy.h"
#include "proxy/inflight.h"
#include "rate_limit/limiter.h"
#include "transform/metrics.h"

namespace proxy::websocket {
class TunnelRegistry;
}

namespace cache {
class Cache;
}

namespace proxy {

namespace asio = boost::asio;

struct Flow;

// The published configuration.
class SnapshotSource {
public:
    virtual ~SnapshotSource() = default;
    // Never waits; the snapshot stays valid while the handle is held.
    virtual std::shared_ptr<const config::Snapshot> load() const = 0;
};

// The backend exchange: given a request that passed every earlier step (a route was selected),
// chooses the member, sends the request and answers the response (failures are responses too).
// It may read the request body (flow.request), write the exchange record's backend fields and
// set the flow's origin, member and origin latency.
class BackendStage {
public:
    virtual ~BackendStage() = default;
    virtual asio::awaitable<http::Response> exchange(Flow& flow) = 0;
};

// The response compression layer: encodes an eligible response's body with the negotiated
// coding, or leaves it (its own size and type tests), and adds the vary value.
class ResponseEncoder {
public:
    virtual ~ResponseEncoder() = default;
    virtual void encode(http::Response& response, compression::Coding coding,
                        const compression::Settings& settings) const = 0;
};

// The outermost layer: answers the validation requests of a certificate authority itself. A
// request it does not claim goes on to the inner layers unchanged.
class ChallengeResponder {
public:
    virtual ~ChallengeResponder() = default;
    // Whether the request is answered here; never waits, and for a path outside the challenge
    // prefix it is one comparison.
    virtual bool claims(const http::Request& request) const = 0;
    virtual asio::awaitable<http::Response> answer(http::Request& request) const = 0;
};

struct Services {
    std::shared_ptr<const SnapshotSource> snapshots;
    std::shared_ptr<metrics::Metrics> metrics;
    std::shared_ptr<logging::Logs> logs;
    std::shared_ptr<InflightLimit> inflight;
    // Between two frames of a body unless the vhost sets its own (saturating deadlines).
    std::chrono::steady_clock::duration body_idle_timeout = std::chrono::seconds(60);
    // The start-up listener bindings in order, for Alt-Svc; never null once built.
    std::shared_ptr<const http3::ListenerTable> listener_bindings;
    std::shared_ptr<BackendStage> backend;
    // The response-header deadline of a backend exchange unless the vhost sets its own.
    std::chrono::steady_clock::duration upstream_timeout = std::chrono::seconds(120);
    // None: responses leave uncompressed.
    std::shared_ptr<const ResponseEncoder> encoder;
    // The process's shutdown token: waits on outside services (forward authentication) end on it.
    base::CancellationToken shutdown;
    // The request gates. No country database: no client has a country. No limiter: nothing is
    // limited.
    std::shared_ptr<const geoip::CountryLookup> geoip;
    std::shared_ptr<rate_limit::Limiter> limiter;
    // Basic authentication: the lockout table, the remembered successes (none: every check
    // verifies), the verification permits and the blocking pool the checks run on. Without the
    // table, the permits or the pool a Basic-auth vhost answers 503.
    std::shared_ptr<basic_auth::Limits> basic_auth_limits;
    std::shared_ptr<basic_auth::Remembered> basic_auth_remembered;
    std::shared_ptr<base::Semaphore> basic_auth_permits;
    base::BlockingPool* blocking = nullptr;
    // The body transformation's counters (none: nothing is counted).
    std::shared_ptr<transform::Metrics> transform_metrics;
    // WebSocket tunnels: the registry the administration lists and cuts, the tracker shutdown
    // waits on for tunnel tasks, and the time a tunnel may carry nothing before it ends
    // (saturating deadlines). No registry: tunnels are not listed.
    std::shared_ptr<websocket::TunnelRegistry> tunnels;
    base::TaskTracker tasks;
    std::chrono::steady_clock::duration websocket_idle_timeout = std::chrono::seconds(300);
    // None: every request goes to the observation layer.
    std::shared_ptr<const ChallengeResponder> challenges;
    // The response cache (none: no request is cached; background refreshes run as tasks).
    std::shared_ptr<cache::Cache> cache;
};

}  // namespace proxy
