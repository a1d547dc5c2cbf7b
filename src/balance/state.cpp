/*
 * Keeps one backend's health, latency, failure and traffic records. Request outcomes drive the
 * passive half of its health and probe results the active half. Each path reads the old verdict
 * under `health_mutex`, updates its own half, then calls `finish_transition`, which joins the
 * halves, settles the recorded cause and publishes the result to atomics. Failure details and
 * traffic rates have their own mutexes. `observe_active` takes `failure_mutex` while holding
 * `health_mutex`, so taking them in the opposite order could deadlock.
 */
#include "balance/state.h"

#include <limits>

#include "base/saturating.h"
#include "base/utf8_decode.h"

namespace balance {
namespace {

// Stops at the maximum because a wrap to 0 would drop a long streak below its `rise` or `fall`
// threshold.
std::uint16_t saturating_inc(std::uint16_t v) { return v == std::numeric_limits<std::uint16_t>::max() ? v : v + 1; }
std::uint64_t saturating_inc(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// The first `limit` characters (Unicode scalar values) of a text; invalid UTF-8 bytes count as
// one character each.
std::string_view first_characters(std::string_view text, std::size_t limit) {
    std::size_t at = 0;
    for (std::size_t count = 0; count < limit && at < text.size(); ++count) {
        // The lead byte's claimed width holds only if the text is long enough and the remaining
        // bytes are continuations; otherwise one byte is consumed. For E2 82 41, the claimed width
        // of 3 fails at 41, so E2 counts alone and scanning resumes at 82.
        std::size_t width = base::utf8_claimed_length(text[at]);
        if (at + width > text.size()) width = 1;
        for (std::size_t i = 1; i < width; ++i) {
            if (!base::is_utf8_continuation(text[at + i])) {
                width = 1;
                break;
            }
        }
        at += width;
    }
    // The result points into `text`, so the caller must copy it before that buffer goes away.
    return text.substr(0, at);
}

struct PassiveRule {
    bool counted;
    std::string_view label;
};

// Says whether an outcome counts against the member and under which source label. The labels must
// keep their "passive" prefix, since `finish_transition` tells the two halves apart by it.
PassiveRule passive_rule(const PassiveHealth& passive, Outcome cls) {
    switch (cls) {
        case Outcome::connect_error: return {passive.count_connect_errors, "passive_connect_error"};
        case Outcome::timeout: return {passive.count_timeouts, "passive_timeout"};
        case Outcome::io_error: return {passive.count_io_errors, "passive_io_error"};
        case Outcome::http_5xx: return {passive.count_http_5xx, "passive_http_5xx"};
        case Outcome::slow_response: return {passive.count_slow_responses, "passive_slow"};
        case Outcome::ok: break;
    }
    return {false, {}};
}

}  // namespace

std::uint64_t wall_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch gives 0 instead of a huge unsigned number.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

BackendState::BackendState(HealthMode mode, SteadyClock::time_point now) {
    // The first probe is due at once, as `claim_probe` refuses only while `now` is earlier than
    // this.
    health.next_probe_at = now;
    health.healthy_since = now;
    traffic.last_sample_at = now;
    if (mode == HealthMode::off) {
        health.healthy = health.active_healthy = true;
        health.last_result = "disabled";
    } else {
        // With checks on, a backend starts unhealthy and has to earn `rise` successful probes. The
        // bare "active" source is a placeholder that `observe_active` replaces with its own label.
        health.healthy = health.active_healthy = false;
        health.last_result = "checking";
        health.unhealthy_source = health.active_source = "active";
        health.unhealthy_reason = health.active_reason = "checking";
    }
    publish(health);
}

// Outside the constructor, the caller holds `health_mutex`, so two writers cannot interleave their
// stores.
void BackendState::publish(const HealthGroup& locked) {
    healthy_.store(locked.healthy, std::memory_order_release);
    healthy_since_.store(locked.healthy_since.time_since_epoch().count(), std::memory_order_relaxed);
    ewma_.store(locked.ewma_latency_us, std::memory_order_relaxed);
}

void BackendState::publish_traffic(const TrafficGroup& locked) {
    traffic_rate_.store(locked.traffic_bytes_per_second, std::memory_order_relaxed);
}

void BackendState::sample_latency(HealthGroup& locked, SteadyClock::duration elapsed) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
    const std::uint64_t sample = us < 0 ? 0 : static_cast<std::uint64_t>(us);
    locked.latency_us = sample;
    // An average of 0 means no sample yet, so the first sample is taken whole. Later ones weigh
    // one eighth: 800 followed by 1600 gives (5600 + 1600) / 8 = 900.
    if (locked.ewma_latency_us == 0) {
        locked.ewma_latency_us = sample;
    } else {
        locked.ewma_latency_us = base::saturating_add(saturating_mul(locked.ewma_latency_us, 7), sample) / 8;
    }
}

void BackendState::record_failure(Failure kind, std::string_view detail) {
    count(kind);
    std::lock_guard lock(failure_mutex);
    failure.last_failure_at_ms = wall_ms();
    failure.last_failure_class = name(kind);
    failure.last_failure_detail.assign(first_characters(detail, kMaxFailureDetail));
}

// Counters, latency and the last result are recorded even when passive health is disabled; only
// the streaks and the verdict depend on that setting.
void BackendState::observe_passive(const HealthCheck& check, const PassiveHealth& passive, Outcome cls,
                                   SteadyClock::duration elapsed) {
    count(cls);
    {
        std::lock_guard lock(health_mutex);
        sample_latency(health, elapsed);
        health.last_passive_result = name(cls);
        publish(health);
    }
    if (!passive.enabled) return;
    // Passive thresholds fall back to those of the active check when unset.
    const std::uint16_t fall = passive.fall.value_or(check.fall);
    const std::uint16_t rise = passive.rise.value_or(check.rise);
    std::lock_guard lock(health_mutex);
    const bool prev = health.healthy;
    if (cls == Outcome::ok) {
        health.passive_failures = 0;
        health.passive_successes = saturating_inc(health.passive_successes);
        if (health.passive_successes >= rise) {
            health.passive_healthy = true;
            health.passive_source = health.passive_reason = "none";
        }
        finish_transition(health, prev);
        return;
    }
    const PassiveRule rule = passive_rule(passive, cls);
    // An outcome that isn't counted leaves both streaks alone, so successes on either side of it
    // still add up.
    if (!rule.counted) return;
    passive_health_failures_total.fetch_add(1, std::memory_order_relaxed);
    health.passive_successes = 0;
    health.passive_failures = saturating_inc(health.passive_failures);
    // Only an unbroken streak ejects: with `fall` at 3, two failures, an ok and two more failures
    // leave the count at 2.
    if (health.passive_failures >= fall) {
        // Stamped only on the change to unhealthy, so later failures don't prolong the wait in
        // `end_passive_ejection`.
        if (health.passive_healthy) health.passive_ejected_at = SteadyClock::now();
        health.passive_healthy = false;
    }
    if (!health.passive_healthy) {
        health.passive_source = rule.label;
        health.passive_reason = name(cls);
        // Only the failure that takes the member down names the cause; one already down keeps the
        // cause it has.
        if (prev) {
            health.unhealthy_source = rule.label;
            health.unhealthy_reason = name(cls);
        }
    }
    finish_transition(health, prev);
}

// Needs `health_mutex` held, the halves already updated, and `prev` read before that update.
void BackendState::finish_transition(HealthGroup& h, bool prev, SteadyClock::time_point now) {
    h.healthy = h.active_healthy && h.passive_healthy;
    bool choose = false;
    if (h.healthy != prev) {
        h.transitions = saturating_inc(h.transitions);
        if (h.healthy) {
            last_recovered_ms.store(wall_ms(), std::memory_order_relaxed);
            h.healthy_since = now;
            h.unhealthy_source = h.unhealthy_reason = "none";
        } else {
            last_ejected_ms.store(wall_ms(), std::memory_order_relaxed);
            choose = true;
        }
    } else {
        choose = !h.healthy;
    }
    // The recorded cause stays while its own half is still down, and otherwise moves to the half
    // that is. If probes recover from "active_http" while the passive half is still ejected, the
    // cause becomes the passive source.
    if (choose) {
        const std::string_view source = h.unhealthy_source;
        if (source.starts_with("active") && !h.active_healthy) {
            // keep
        } else if (source.starts_with("passive")) {
            if (!(h.active_healthy || !h.passive_healthy)) {
                h.unhealthy_source = h.active_source;
                h.unhealthy_reason = h.active_reason;
            }
        } else if (!h.active_healthy) {
            h.unhealthy_source = h.active_source;
            h.unhealthy_reason = h.active_reason;
        } else if (!h.passive_healthy) {
            h.unhealthy_source = h.passive_source;
            h.unhealthy_reason = h.passive_reason;
        }
    }
    publish(h);
}

// Lifts an ejection after `rise` check intervals, for example 2 × 5000 ms = 10 s. Pool picks skip
// unhealthy members, so successful requests may never arrive to do it. Returns true only if the
// whole member became healthy, hence false while the active half is down.
bool BackendState::end_passive_ejection(const HealthCheck& check, const PassiveHealth& passive,
                                        SteadyClock::time_point now) {
    bool recovered = false;
    {
        std::lock_guard lock(health_mutex);
        if (health.passive_healthy) return false;
        const std::uint64_t rise = passive.rise.value_or(check.rise);
        const std::uint64_t wait_ms = saturating_mul(check.interval_ms, rise);
        const auto waited = now - health.passive_ejected_at;
        // The cap keeps the milliseconds from overflowing when converted to nanoseconds for the
        // comparison.
        if (waited < std::chrono::milliseconds(
                         std::min<std::uint64_t>(wait_ms, std::numeric_limits<std::int64_t>::max() / 1000000))) {
            return false;
        }
        const bool prev = health.healthy;
        health.passive_healthy = true;
        health.passive_failures = 0;
        health.passive_successes = 0;
        health.passive_source = health.passive_reason = "none";
        finish_transition(health, prev, now);
        recovered = !prev && health.healthy;
    }
    return recovered;
}

// After a true return the caller must finish with `observe_active` or `abandon_probe`; until then
// `probe_in_flight` blocks every further claim.
bool BackendState::claim_probe(const HealthCheck& check, SteadyClock::time_point now) {
    if (check.mode == HealthMode::off) return false;
    std::lock_guard lock(health_mutex);
    if (health.probe_in_flight || now < health.next_probe_at) return false;
    health.probe_in_flight = true;
    const auto interval = std::chrono::milliseconds(
        std::min<std::uint64_t>(check.interval_ms, std::numeric_limits<std::int64_t>::max() / 1000000));
    // The next probe is timed from the claim, not from the result, and stops at the clock's
    // maximum instead of overflowing.
    health.next_probe_at =
        SteadyClock::time_point::max() - now < interval ? SteadyClock::time_point::max() : now + interval;
    return true;
}

// Leaves the streaks and `next_probe_at` untouched, so the next claim still waits out the
// interval.
void BackendState::abandon_probe() {
    std::lock_guard lock(health_mutex);
    health.probe_in_flight = false;
}

void BackendState::observe_active(const HealthCheck& check, std::string_view given, SteadyClock::duration elapsed) {
    if (check.mode == HealthMode::off) return;
    static constexpr std::string_view kResults[] = {"ok", "connect", "request", "http_status", "timeout", "slow"};
    // An unknown result is treated as a "connect" failure. `result` refers to a literal, never to
    // the caller's buffer.
    std::string_view result = "connect";
    for (std::string_view known : kResults) {
        if (given == known) result = known;
    }
    const std::string_view label = check.mode == HealthMode::tcp ? "active_tcp" : "active_http";
    std::lock_guard lock(health_mutex);
    const bool prev = health.healthy;
    sample_latency(health, elapsed);
    health.probed = true;
    health.probe_in_flight = false;
    health.last_probe_ms = wall_ms();
    health.last_result = result;
    if (result == "ok") {
        health.failures = 0;
        health.successes = saturating_inc(health.successes);
        // Between thresholds the half keeps its earlier state, so a single good or bad probe
        // changes nothing when `rise` and `fall` are above 1.
        if (health.successes >= check.rise) health.active_healthy = true;
    } else {
        active_health_failures_total.fetch_add(1, std::memory_order_relaxed);
        health.successes = 0;
        health.failures = saturating_inc(health.failures);
        if (health.failures >= check.fall) health.active_healthy = false;
        std::string detail(label);
        detail += ':';
        detail += result;
        record_failure(Failure::active_health, detail);
    }
    if (health.active_healthy) {
        health.active_source = health.active_reason = "none";
    } else {
        health.active_source = label;
        health.active_reason = result;
        // Fills in the cause when the member was healthy until now or has only a placeholder. A
        // passive cause is left for `finish_transition` to judge.
        if (prev || health.unhealthy_source == "none" || health.unhealthy_source == "active") {
            health.unhealthy_source = label;
            health.unhealthy_reason = result;
        }
    }
    finish_transition(health, prev);
}

void BackendState::sample_traffic(SteadyClock::time_point now) {
    std::lock_guard lock(traffic_mutex);
    const double elapsed =
        now < traffic.last_sample_at ? 0.0 : std::chrono::duration<double>(now - traffic.last_sample_at).count();
    // Too early a call leaves the sample as it was, so its bytes count in the next one. A `now`
    // before the last sample also ends here.
    if (elapsed < 1.0) return;
    const std::uint64_t total =
        base::saturating_add(bytes_in.load(std::memory_order_relaxed), bytes_out.load(std::memory_order_relaxed));
    if (total > traffic.last_total_bytes) {
        // Averages the new rate with the old: 3000 new bytes over 2 s with a previous rate of 500
        // gives 750 + 250 = 1000. Without new bytes the rate drops straight to 0 instead of
        // halving.
        traffic.traffic_bytes_per_second = 0.5 * static_cast<double>(total - traffic.last_total_bytes) / elapsed +
                                           0.5 * traffic.traffic_bytes_per_second;
    } else {
        traffic.traffic_bytes_per_second = 0.0;
    }
    traffic.last_total_bytes = total;
    traffic.last_sample_at = now;
    publish_traffic(traffic);
}

}  // namespace balance
