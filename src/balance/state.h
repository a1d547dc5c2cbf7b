#pragma once
// The mutable record of one pool member: health (active and passive sides), latency, traffic
// rate, last failure and counters. Shared by the member of every revision that keeps it.
//
// Three groups, each behind its own lock, taken in the order health, failure, traffic whenever
// more than one is held. Selection reads health, slow-start time, latency and traffic rate from
// atomic copies written under those locks, so a pick takes no member lock.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "balance/outcome.h"
#include "model/balance/settings.h"

namespace balance {

using SteadyClock = std::chrono::steady_clock;

struct HealthGroup {
    SteadyClock::time_point next_probe_at{};
    SteadyClock::time_point healthy_since{};
    std::string_view last_result = "checking";
    std::string_view last_passive_result = "none";
    std::string_view unhealthy_source = "none";
    std::string_view unhealthy_reason = "none";
    std::string_view active_source = "none";
    std::string_view active_reason = "none";
    std::string_view passive_source = "none";
    std::string_view passive_reason = "none";
    std::uint64_t last_probe_ms = 0;
    std::uint64_t latency_us = 0;
    std::uint64_t ewma_latency_us = 0;
    std::uint64_t transitions = 0;
    std::uint16_t failures = 0;
    std::uint16_t successes = 0;
    std::uint16_t passive_failures = 0;
    std::uint16_t passive_successes = 0;
    bool healthy = true;
    bool active_healthy = true;
    bool passive_healthy = true;
    bool probed = false;
    bool probe_in_flight = false;
    // When the passive side last went down (its ejection ends from here).
    SteadyClock::time_point passive_ejected_at{};
};

struct TrafficGroup {
    std::uint64_t last_total_bytes = 0;
    double traffic_bytes_per_second = 0.0;
    SteadyClock::time_point last_sample_at{};
};

struct FailureGroup {
    std::uint64_t last_failure_at_ms = 0;
    std::string_view last_failure_class = "none";
    std::string last_failure_detail;
};

inline constexpr std::size_t kMaxFailureDetail = 1024;

class BackendState {
public:
    // A fresh record for a pool whose active checks run in `mode`.
    explicit BackendState(HealthMode mode, SteadyClock::time_point now = SteadyClock::now());

    BackendState(const BackendState&) = delete;
    BackendState& operator=(const BackendState&) = delete;

    std::mutex health_mutex;
    HealthGroup health;
    std::mutex failure_mutex;
    FailureGroup failure;
    std::mutex traffic_mutex;
    TrafficGroup traffic;

    std::atomic<std::uint64_t> in_flight{0};
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> errors{0};
    std::atomic<std::uint64_t> bytes_in{0};
    std::atomic<std::uint64_t> bytes_out{0};
    std::atomic<std::uint64_t> active_health_failures_total{0};
    std::atomic<std::uint64_t> passive_health_failures_total{0};
    std::atomic<std::uint64_t> retry_attempts_total{0};
    std::atomic<std::uint64_t> retry_successes_total{0};
    std::atomic<std::uint64_t> capacity_rejections_total{0};
    std::atomic<std::uint64_t> queue_timeouts_total{0};
    std::atomic<std::uint64_t> last_ejected_ms{0};
    std::atomic<std::uint64_t> last_recovered_ms{0};
    std::atomic<std::uint16_t> last_status{0};
    // Reported outcomes by class, and failures by kind (only the classes and kinds the lists
    // mark as counted grow).
    std::array<std::atomic<std::uint64_t>, kOutcomes> outcomes{};
    std::array<std::atomic<std::uint64_t>, kFailures> failures{};

    void count(Outcome outcome) {
        if (balance::counted(outcome)) outcomes[index(outcome)].fetch_add(1, std::memory_order_relaxed);
    }
    void count(Failure failure) {
        if (balance::counted(failure)) failures[index(failure)].fetch_add(1, std::memory_order_relaxed);
    }
    std::uint64_t count_of(Outcome outcome) const { return outcomes[index(outcome)].load(std::memory_order_relaxed); }
    std::uint64_t count_of(Failure failure) const { return failures[index(failure)].load(std::memory_order_relaxed); }

    // The failure record: the kind's counter, then time, kind and the first 1024 characters of
    // `detail` under the failure lock.
    void record_failure(Failure kind, std::string_view detail);

    // One outcome of a lease: class counter, latency sample, and with passive health enabled the
    // passive side's fall and rise counting.
    void observe_passive(const HealthCheck& check, const PassiveHealth& passive, Outcome cls,
                         SteadyClock::duration elapsed);

    // The transition rule, with the health lock held: `healthy` from both sides, transitions,
    // stamps and the unhealthy pair. `prev` is `healthy` before the update.
    void finish_transition(HealthGroup& locked, bool prev, SteadyClock::time_point now = SteadyClock::now());

    // Ends a passive ejection once `interval_ms` x the effective passive rise has passed since it
    // began: the passive side is healthy again (counts 0, pair "none"), the transition rule runs
    // (the caller logs the change). True when the member changed to healthy.
    bool end_passive_ejection(const HealthCheck& check, const PassiveHealth& passive,
                              SteadyClock::time_point now = SteadyClock::now());

    // Whether a probe may start now: checks on, none in flight and `next_probe_at` reached; a
    // granted probe is marked in flight and the next one falls due `interval_ms` later.
    bool claim_probe(const HealthCheck& check, SteadyClock::time_point now = SteadyClock::now());

    // One active probe result ("ok", "connect", "request", "http_status", "timeout", "slow"):
    // latency, fall and rise counting of the active side, the failure record and the
    // transition rule. Clears `probe_in_flight`. Nothing when checks are off.
    void observe_active(const HealthCheck& check, std::string_view result, SteadyClock::duration elapsed);

    // Lets a probe that ends without a result be claimed again.
    void abandon_probe();

    // The traffic rate from the body byte counters, at most once a second.
    void sample_traffic(SteadyClock::time_point now = SteadyClock::now());

    // A latency sample into `latency_us` and `ewma_latency_us` (health lock held).
    static void sample_latency(HealthGroup& locked, SteadyClock::duration elapsed);

    // The atomic copies selection reads.
    bool healthy() const { return healthy_.load(std::memory_order_acquire); }
    SteadyClock::time_point healthy_since() const {
        return SteadyClock::time_point(SteadyClock::duration(healthy_since_.load(std::memory_order_relaxed)));
    }
    std::uint64_t ewma_latency_us() const { return ewma_.load(std::memory_order_relaxed); }
    double traffic_rate() const { return traffic_rate_.load(std::memory_order_relaxed); }

    // Refreshes the atomic copies from the health group (health lock held).
    void publish(const HealthGroup& locked);
    // Sets the traffic rate and its copy (traffic lock held).
    void publish_traffic(const TrafficGroup& locked);

private:
    std::atomic<bool> healthy_{true};
    std::atomic<SteadyClock::rep> healthy_since_{0};
    std::atomic<std::uint64_t> ewma_{0};
    std::atomic<double> traffic_rate_{0.0};
};

// Wall-clock milliseconds since the Unix epoch (0 before it).
std::uint64_t wall_ms();

}  // namespace balance
