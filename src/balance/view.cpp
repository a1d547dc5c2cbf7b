// The pool status view: settings, readiness and every member's record, status, health, traffic
// and counters, copied under the member's locks.

#include <cmath>

#include "balance/pool.h"

namespace balance {

namespace {

// Relaxed loads keep a single value whole but give no order between counters, so a view taken
// under load may show `requests` and `errors` from slightly different moments.
std::uint64_t counter(const std::atomic<std::uint64_t>& value) { return value.load(std::memory_order_relaxed); }

// Builds one member's view in two steps: settings and atomic counters are read with no member
// lock, then the health, failure and traffic groups are copied under theirs. The counters can
// therefore be slightly older than the health fields beside them.
MemberView member_view(const Member& member, HealthMode mode) {
    BackendState& state = *member.state;
    const vhost::PoolMember& record = member.member;
    MemberView out;
    out.id = record.id;
    out.url = record.url;
    out.weight = record.weight;
    out.backup = record.backup;
    out.max_concurrent_requests = record.max_concurrent_requests;
    out.queue_timeout_ms = record.queue_timeout_ms;

    out.active = counter(state.in_flight);
    out.requests = counter(state.requests);
    out.errors = counter(state.errors);
    out.bytes_in = counter(state.bytes_in);
    out.bytes_out = counter(state.bytes_out);
    // The totals by outcome class and, further down, by failure kind come from two separate
    // arrays; a class or kind not marked as counted stays at 0.
    out.http_5xx_total = state.count_of(Outcome::http_5xx);
    out.timeouts_total = state.count_of(Outcome::timeout);
    out.connect_errors_total = state.count_of(Outcome::connect_error);
    out.io_errors_total = state.count_of(Outcome::io_error);
    out.slow_responses_total = state.count_of(Outcome::slow_response);
    out.retry_attempts_total = counter(state.retry_attempts_total);
    out.retry_successes_total = counter(state.retry_successes_total);
    out.capacity_rejections_total = counter(state.capacity_rejections_total);
    out.queue_timeouts_total = counter(state.queue_timeouts_total);
    out.dns_errors_total = state.count_of(Failure::dns);
    out.tls_errors_total = state.count_of(Failure::tls);
    out.response_header_timeouts_total = state.count_of(Failure::response_header_timeout);
    out.read_timeouts_total = state.count_of(Failure::read_timeout);
    out.send_timeouts_total = state.count_of(Failure::send_timeout);
    out.active_health_failures_total = counter(state.active_health_failures_total);
    out.passive_health_failures_total = counter(state.passive_health_failures_total);
    out.last_ejected_ms = counter(state.last_ejected_ms);
    out.last_recovered_ms = counter(state.last_recovered_ms);
    out.last_status = state.last_status.load(std::memory_order_relaxed);

    // This follows the record's lock order of health, failure, traffic; another order could
    // deadlock with a thread that holds more than one. Both locks stay held until the return, so
    // the fields of the two groups belong together.
    std::lock_guard health_lock(state.health_mutex);
    std::lock_guard failure_lock(state.failure_mutex);
    const HealthGroup& health = state.health;
    const FailureGroup& failure = state.failure;
    // Computed under the health lock, so `status` and `healthy` describe the same moment.
    out.status = member_status(record, health, mode);
    out.healthy = health.healthy;
    {
        std::lock_guard traffic_lock(state.traffic_mutex);
        const double traffic = state.traffic.traffic_bytes_per_second;
        // JSON has no form for NaN or infinity, so such a rate leaves the optional empty.
        if (std::isfinite(traffic)) out.traffic_bytes_per_second = traffic;
    }
    // Microseconds become fractional milliseconds: 2500 gives 2.5.
    out.latency_ms = static_cast<double>(health.latency_us) / 1000.0;
    out.ewma_latency_ms = static_cast<double>(health.ewma_latency_us) / 1000.0;
    out.last_probe_ms = health.last_probe_ms;
    out.last_result = health.last_result;
    out.last_passive_result = health.last_passive_result;
    out.failures = health.failures;
    out.passive_failures = health.passive_failures;
    out.successes = health.successes;
    out.passive_successes = health.passive_successes;
    out.transitions = health.transitions;
    out.unhealthy_source = health.unhealthy_source;
    out.unhealthy_reason = health.unhealthy_reason;
    out.last_failure_at_ms = failure.last_failure_at_ms;
    out.last_failure_class = failure.last_failure_class;
    out.last_failure_detail = failure.last_failure_detail;
    return out;
}

}  // namespace

// The first match wins, so the operator's settings hide health: a disabled member that also drains
// is `disabled`. An unhealthy member not yet probed is `checking` while active checks are on and
// `down` when they are off. The caller holds the health lock when `health` is a live group.
MemberStatus member_status(const vhost::PoolMember& record, const HealthGroup& health, HealthMode mode) {
    if (!record.enabled) return MemberStatus::disabled;
    if (record.drain) return MemberStatus::draining;
    if (health.healthy) return MemberStatus::up;
    if (health.probed) return MemberStatus::down;
    if (mode != HealthMode::off) return MemberStatus::checking;
    return MemberStatus::down;
}

// Members are locked one after another, so the view is no single snapshot of the pool.
PoolView Pool::view() const {
    PoolView out;
    const HealthMode mode = settings_.health_check.mode;
    out.members.reserve(members_.size());
    for (const auto& member : members_) out.members.push_back(member_view(*member, mode));
    out.id = name_;
    out.algorithm = settings_.algorithm;
    // Evaluated after the members were copied, with nothing excluded; a health change in between
    // can make `ready` disagree with the flags in `members`.
    out.ready = !eligible_healthy_excluding({}).empty();
    out.health_mode = mode;
    out.passive_health = settings_.passive_health;
    out.retry = settings_.retry;
    out.sticky_mode = settings_.sticky.mode;
    out.keepalive = settings_.keepalive;
    return out;
}

}  // namespace balance
