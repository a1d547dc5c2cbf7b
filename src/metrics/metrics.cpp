/*
 * Checks the layout of the counter records at compile time and accounts finished exchanges into a
 * vhost's record. `complete` converts the lifetime with `lifetime_micros`, then updates the
 * sharded cells one by one, so a concurrent reader may see only part of an exchange.
 */
#include "metrics/metrics.h"

#include <limits>
#include <memory>

namespace metrics {

static_assert([] {
    std::size_t cells = 0;
    for (const auto& counter : Metrics::kCounters) cells += counter.cells;
    return cells;
}() == 52);
static_assert([] {
    std::size_t cells = 0;
    for (const auto& counter : VhostMetrics::kCounters) cells += counter.cells;
    return cells;
}() == 24);

// Copy 0's cells, its padding and the other copies follow one another with nothing in between.
static_assert(sizeof(Metrics) == kShards * Metrics::kStride);
// One cache line more than the process record: the handle's table pointer and `lead_` fill it.
static_assert(sizeof(VhostMetrics) == kCacheLine + kShards * VhostMetrics::kStride);

// The leading rows must be single cells with a name, since each is written as a family of its own.
static_assert([] {
    for (std::size_t i = 0; i < Metrics::kTextRows; ++i) {
        if (Metrics::kCounters[i].cells != 1 || Metrics::kCounters[i].exposition.empty()) return false;
    }
    return true;
}());

std::uint64_t lifetime_micros(std::uint64_t seconds, std::uint32_t nanoseconds) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t fraction = nanoseconds / 1'000;
    // Tested before multiplying, because the product itself could wrap.
    if (seconds > (max - fraction) / 1'000'000) return max;
    return seconds * 1'000'000 + fraction;
}

void VhostMetrics::complete(std::uint16_t status, bool failed, std::uint64_t seconds, std::uint32_t nanoseconds,
                            std::uint64_t request_body_bytes, std::uint64_t response_body_bytes) {
    constexpr auto relaxed = std::memory_order_relaxed;
    active.fetch_sub(1, relaxed);
    completed.fetch_add(1, relaxed);
    if (status >= 500 || failed) errors.fetch_add(1, relaxed);
    request_bytes.fetch_add(request_body_bytes, relaxed);
    response_bytes.fetch_add(response_body_bytes, relaxed);
    responses[status_class(status)].fetch_add(1, relaxed);
    const std::uint64_t micros = lifetime_micros(seconds, nanoseconds);
    duration_micros.fetch_add(micros, relaxed);
    // Buckets are cumulative: 7000 microseconds skips the 5000 bound and adds to the other nine.
    for (std::size_t i = 0; i < kDurationBoundsMicros.size(); ++i) {
        if (micros <= kDurationBoundsMicros[i]) buckets[i].fetch_add(1, relaxed);
    }
    buckets[kDurationBoundsMicros.size()].fetch_add(1, relaxed);
}

std::shared_ptr<config::VhostMetricsHandle> Builder::vhost_metrics() const { return std::make_shared<VhostMetrics>(); }

}  // namespace metrics
