// The pool status view: settings, readiness and every member's record, status, health, traffic
// and counters, as one JSON value with its object keys in ascending order.

#include <cmath>

#include "balance/pool.h"
#include "json/value.h"

namespace balance {

namespace {

std::string_view algorithm_name(Algorithm algorithm) {
    switch (algorithm) {
        case Algorithm::round_robin: return "round_robin";
        case Algorithm::least_connections: return "least_connections";
        case Algorithm::least_traffic: return "least_traffic";
        case Algorithm::adaptive: return "adaptive";
        case Algorithm::ip_hash: return "ip_hash";
    }
    return "round_robin";
}

std::string_view mode_name(HealthMode mode) {
    switch (mode) {
        case HealthMode::off: return "off";
        case HealthMode::tcp: return "tcp";
        case HealthMode::http: return "http";
    }
    return "off";
}

std::string_view sticky_name(StickyMode mode) {
    switch (mode) {
        case StickyMode::off: return "off";
        case StickyMode::cookie: return "cookie";
        case StickyMode::ip_hash: return "ip_hash";
    }
    return "off";
}

void put(json::ValueWriter& w, std::string_view key, std::uint64_t value) {
    w.key(key);
    w.unsigned_integer(value);
}
void put(json::ValueWriter& w, std::string_view key, bool value) {
    w.key(key);
    w.boolean(value);
}
void put(json::ValueWriter& w, std::string_view key, std::string_view value) {
    w.key(key);
    w.string(value);
}
void put_optional(json::ValueWriter& w, std::string_view key, const std::optional<std::uint16_t>& value) {
    w.key(key);
    if (value) {
        w.unsigned_integer(*value);
    } else {
        w.null();
    }
}
void put_counter(json::ValueWriter& w, std::string_view key, const std::atomic<std::uint64_t>& value) {
    put(w, key, value.load(std::memory_order_relaxed));
}

void write_member(json::ValueWriter& w, const Member& member, HealthMode mode) {
    BackendState& state = *member.state;
    const vhost::PoolMember& record = member.member;
    w.begin_object();
    {
        std::lock_guard health_lock(state.health_mutex);
        std::lock_guard failure_lock(state.failure_mutex);
        const HealthGroup& health = state.health;
        const FailureGroup& failure = state.failure;

        put(w, "id", std::string_view(record.id));
        put(w, "url", std::string_view(record.url));
        put(w, "weight", std::uint64_t{record.weight});
        put(w, "backup", record.backup);
        put(w, "max_concurrent_requests", std::uint64_t{record.max_concurrent_requests});
        put(w, "queue_timeout_ms", record.queue_timeout_ms);
        put(w, "status", member_status(record, health, mode));
        put(w, "healthy", health.healthy);

        put_counter(w, "active", state.in_flight);
        put_counter(w, "requests", state.requests);
        put_counter(w, "errors", state.errors);
        put_counter(w, "bytes_in", state.bytes_in);
        put_counter(w, "bytes_out", state.bytes_out);
        put(w, "http_5xx_total", state.count_of(Outcome::http_5xx));
        put(w, "timeouts_total", state.count_of(Outcome::timeout));
        put(w, "connect_errors_total", state.count_of(Outcome::connect_error));
        put(w, "io_errors_total", state.count_of(Outcome::io_error));
        put(w, "slow_responses_total", state.count_of(Outcome::slow_response));
        put_counter(w, "retry_attempts_total", state.retry_attempts_total);
        put_counter(w, "retry_successes_total", state.retry_successes_total);
        put_counter(w, "capacity_rejections_total", state.capacity_rejections_total);
        put_counter(w, "queue_timeouts_total", state.queue_timeouts_total);
        put(w, "dns_errors_total", state.count_of(Failure::dns));
        put(w, "tls_errors_total", state.count_of(Failure::tls));
        put(w, "response_header_timeouts_total", state.count_of(Failure::response_header_timeout));
        put(w, "read_timeouts_total", state.count_of(Failure::read_timeout));
        put(w, "send_timeouts_total", state.count_of(Failure::send_timeout));
        put_counter(w, "active_health_failures_total", state.active_health_failures_total);
        put_counter(w, "passive_health_failures_total", state.passive_health_failures_total);
        put_counter(w, "last_ejected_ms", state.last_ejected_ms);
        put_counter(w, "last_recovered_ms", state.last_recovered_ms);
        put(w, "last_status", std::uint64_t{state.last_status.load(std::memory_order_relaxed)});

        double traffic = 0.0;
        {
            std::lock_guard traffic_lock(state.traffic_mutex);
            traffic = state.traffic.traffic_bytes_per_second;
        }
        w.key("traffic_bytes_per_second");
        if (std::isfinite(traffic)) {
            w.floating(traffic);
        } else {
            w.null();
        }

        w.key("latency_ms");
        w.floating(static_cast<double>(health.latency_us) / 1000.0);
        w.key("ewma_latency_ms");
        w.floating(static_cast<double>(health.ewma_latency_us) / 1000.0);
        put(w, "last_probe_ms", health.last_probe_ms);
        put(w, "last_result", health.last_result);
        put(w, "last_passive_result", health.last_passive_result);
        put(w, "failures", std::uint64_t{health.failures});
        put(w, "passive_failures", std::uint64_t{health.passive_failures});
        put(w, "successes", std::uint64_t{health.successes});
        put(w, "passive_successes", std::uint64_t{health.passive_successes});
        put(w, "transitions", health.transitions);
        put(w, "unhealthy_source", health.unhealthy_source);
        put(w, "unhealthy_reason", health.unhealthy_reason);

        put(w, "last_failure_at_ms", failure.last_failure_at_ms);
        put(w, "last_failure_class", failure.last_failure_class);
        put(w, "last_failure_detail", std::string_view(failure.last_failure_detail));
    }
    w.end_object();
}

}  // namespace

std::string_view member_status(const vhost::PoolMember& record, const HealthGroup& health, HealthMode mode) {
    if (!record.enabled) return "disabled";
    if (record.drain) return "draining";
    if (health.healthy) return "up";
    if (health.probed) return "down";
    if (mode != HealthMode::off) return "checking";
    return "down";
}

boost::json::value Pool::view() const {
    json::ValueWriter w;
    w.begin_object();
    const HealthMode mode = settings_.health_check.mode;
    w.key("members");
    w.begin_array();
    for (const auto& member : members_) write_member(w, *member, mode);
    w.end_array();

    put(w, "id", std::string_view(name_));
    put(w, "algorithm", algorithm_name(settings_.algorithm));
    put(w, "ready", !eligible_healthy_excluding({}).empty());
    put(w, "health_mode", mode_name(mode));

    const PassiveHealth& passive = settings_.passive_health;
    w.key("passive_health");
    w.begin_object();
    put(w, "enabled", passive.enabled);
    put(w, "count_connect_errors", passive.count_connect_errors);
    put(w, "count_timeouts", passive.count_timeouts);
    put(w, "count_io_errors", passive.count_io_errors);
    put(w, "count_http_5xx", passive.count_http_5xx);
    put(w, "count_slow_responses", passive.count_slow_responses);
    put_optional(w, "fall", passive.fall);
    put_optional(w, "rise", passive.rise);
    w.end_object();

    const RetryPolicy& retry = settings_.retry;
    w.key("retry");
    w.begin_object();
    put(w, "max_retries", std::uint64_t{retry.max_retries});
    put(w, "retry_connect_errors", retry.retry_connect_errors);
    put(w, "retry_timeouts", retry.retry_timeouts);
    w.key("retry_statuses");
    w.begin_array();
    for (const std::uint16_t status : retry.retry_statuses) w.unsigned_integer(status);
    w.end_array();
    w.end_object();

    put(w, "sticky_mode", sticky_name(settings_.sticky.mode));

    const Keepalive& keepalive = settings_.keepalive;
    w.key("keepalive");
    w.begin_object();
    put(w, "enabled", keepalive.enabled);
    put(w, "idle_timeout_seconds", keepalive.idle_timeout_seconds);
    put(w, "max_idle_per_host", std::uint64_t{keepalive.max_idle_per_host});
    put(w, "tcp_keepalive_seconds", keepalive.tcp_keepalive_seconds);
    w.end_object();

    w.end_object();
    return w.take();
}

}  // namespace balance
