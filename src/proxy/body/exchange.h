#pragma once
// The record of one admitted exchange. The observation layer creates it when the in-flight
// permit was taken; every stage of the request writes into it; it completes when its last
// holder lets go (after the response body ended or dropped and any tunnel closed): the vhost and
// process counters are updated, one access-log entry goes to the log hub, and only then is the
// in-flight permit returned.
//
// Holders: the observation layer while the request runs, the request extensions (and whoever
// clones the handle from there: tunnel tasks), the request MeteredBody until the request body
// ended, the response MeteredBody until the response body ended or dropped.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "balance/outcome.h"
#include "base/spin_lock.h"
#include "cache/reason.h"
#include "metrics/metrics.h"
#include "proxy/reason.h"
#include "proxy/services.h"
#include "proxy/websocket/phase.h"

namespace proxy::body {

using Clock = std::chrono::steady_clock;

// The accounting side of the backend member an exchange uses: body bytes, failures for passive
// health and the backend's id for the log.
class Lease {
public:
    virtual ~Lease() = default;
    virtual void add_bytes_in(std::uint64_t bytes) = 0;   // request body bytes
    virtual void add_bytes_out(std::uint64_t bytes) = 0;  // response body bytes
    // A failure of this exchange: its kind (read_error, send_timeout, ...) with its detail and the
    // time since the exchange started. Request-side failures arrive here too; the lease decides
    // what counts against the member.
    virtual void error_detail(balance::Failure kind, std::string_view detail, Clock::duration elapsed) = 0;
    virtual std::string backend_id() const = 0;
};

// A value behind its own lock, held only for one store or one read. A holder that fails while
// holding it (nothing here throws) cannot leave it unusable. The lock is a flag: every hold is a
// copy or a store, so a waiter never waits long, and the record stays small.
template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    void set(T value) {
        std::lock_guard hold(busy_);
        value_ = std::move(value);
    }
    T get() const {
        std::lock_guard hold(busy_);
        return value_;
    }
    template <typename F>
    decltype(auto) with(F&& f) {
        std::lock_guard hold(busy_);
        return f(value_);
    }
    // The value, moved out without the lock: only for the record's last holder, which nothing
    // else reaches any more (the release of the last reference ordered every earlier store).
    T take_last() { return std::move(value_); }

private:
    mutable base::SpinLock busy_;
    T value_{};
};

// Which body a MeteredBody meters: the request ("read") or the response ("send").
enum class Direction : std::uint8_t { read = 0, send = 1 };

// The values fixed when the record is created.
struct ExchangeInit {
    std::string method;
    std::string host;  // at most 253 bytes
    std::string path;  // at most 256 bytes
    std::optional<std::string> vhost;
    std::uint64_t id = 0;
    std::string_view http_version = "unknown";
    std::string_view transport = "unknown";
    std::optional<std::string_view> websocket_bootstrap;
    std::optional<std::string> client_ip;
    // The counters and the log hub the record completes into (through `services`) and the
    // vhost's counters when a vhost matched. The record pins `snapshot`, the request's revision,
    // which owns those counters.
    std::shared_ptr<const Services> services;
    std::shared_ptr<const config::Snapshot> snapshot;
    metrics::VhostMetrics* vhost_metrics = nullptr;
    // Whether the record holds one permit of services->inflight.
    bool holds_permit = false;
};

class Exchange {
public:
    explicit Exchange(ExchangeInit init);
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    // Completion: counters, one access-log entry, then the in-flight permit.
    ~Exchange();

    // Fixed at creation; not const only so that completion can move them into the log entry.
    std::string method;
    std::string host;
    std::string path;
    std::optional<std::string> vhost;
    const Clock::time_point started = Clock::now();
    const std::string_view http_version;
    const std::string_view transport;
    const std::uint64_t id;
    const std::optional<std::string_view> websocket_bootstrap;

    Guarded<std::optional<std::string>> route;
    Guarded<std::optional<bool>> cache_effective_enabled;
    Guarded<std::optional<bool>> transform_effective_enabled;
    Guarded<std::shared_ptr<Lease>> lease;
    std::atomic<websocket::Phase> websocket_phase_value{websocket::Phase::none};
    std::atomic<websocket::TunnelError> websocket_error_value{websocket::TunnelError::none};
    Guarded<std::optional<std::string_view>> h3_reset_code;
    Guarded<std::optional<std::string>> upstream_error;
    Guarded<std::optional<std::string>> client_ip;

    std::atomic<std::uint64_t> request_bytes{0};
    std::atomic<std::uint64_t> response_bytes{0};
    std::atomic<std::uint16_t> upstream_status{0};
    std::atomic<std::uint16_t> status{500};
    // The cache's decision (nothing: the cache did not decide on this request) and its last reason.
    std::atomic<std::optional<cache::Decision>> cache{};
    std::atomic<cache::Reason> cache_reason{cache::Reason::not_proxy_response};
    std::atomic<bool> body_error{false};
    // Why the proxy answered the request itself (none: it did not).
    std::atomic<Reason> reason{Reason::none};
    std::atomic<bool> cancelled{false};

    // Stores the phase; only on WebSocket exchanges.
    void websocket_phase(websocket::Phase phase);
    // Stores the phase, then the error; only on WebSocket exchanges.
    void websocket_error(websocket::Phase phase, websocket::TunnelError error);
    // Reports a failure class to the lease, when there is one (class and detail alike). Callers
    // set body_error themselves.
    void backend_error(balance::Failure failure_class);

    // Gives the in-flight permit back before the record ends (an established tunnel no longer
    // counts against the limit). Idempotent.
    void release_permit();

    const Services& services() const { return *services_; }
    // A handle on the services, for work that outlives the exchange.
    const std::shared_ptr<const Services>& shared_services() const { return services_; }
    // The matched vhost's counters; null when no vhost matched.
    metrics::VhostMetrics* vhost_metrics() const { return vhost_metrics_; }
    metrics::Metrics& metrics() const { return *services_->metrics; }

private:
    std::shared_ptr<const Services> services_;
    std::shared_ptr<const config::Snapshot> snapshot_;
    metrics::VhostMetrics* vhost_metrics_;
    std::atomic<bool> holds_permit_;
};

// The access-log outcome of a finished exchange.
std::string_view outcome(std::uint16_t status, bool body_error, bool cancelled, websocket::Phase websocket_phase);

}  // namespace proxy::body
