#pragma once
// The cache's process-wide counters and gauges, declared once. The lists expand into the
// atomics the cache raises, the `Stats` read-out and its JSON object, which the exporter reads.

#include <atomic>
#include <cstdint>

namespace cache {

// Counters: only grow.
#define ZG_CACHE_COUNTERS(X) \
    X(hits)                  \
    X(misses)                \
    X(bypasses)              \
    X(stored)                \
    X(evictions)             \
    X(expired)               \
    X(rejected_fills)        \
    X(purges)                \
    X(cold_hits)             \
    X(cold_promotions)       \
    X(hot_demotions)         \
    X(cold_evictions)        \
    X(cold_errors)           \
    X(cold_queue_dropped)    \
    X(collapsed_fills)       \
    X(collapse_timeouts)     \
    X(purge_entries)         \
    X(bans_created)          \
    X(bans_removed)          \
    X(ban_matches)           \
    X(proactive_scheduled)   \
    X(proactive_started)     \
    X(proactive_skipped)

// Gauges: current values, raised and lowered (never below 0).
#define ZG_CACHE_GAUGES(X)     \
    X(collapse_waiters)        \
    X(proactive_inflight)      \
    X(fill_bytes_active)       \
    X(cold_queue_items)        \
    X(cold_queue_bytes)        \
    X(cold_write_bytes_active) \
    X(cold_read_bytes_active)

class Gauge {
public:
    void add(std::uint64_t n) noexcept;
    void sub(std::uint64_t n) noexcept;  // stops at 0
    std::uint64_t load() const noexcept { return value_.load(std::memory_order_relaxed); }
    // Raises by one unless the value is at least `limit`; true when raised.
    bool add_below(std::uint64_t limit) noexcept;

private:
    std::atomic<std::uint64_t> value_{0};
};

class Counter {
public:
    void add(std::uint64_t n = 1) noexcept;  // saturating
    std::uint64_t load() const noexcept { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

struct Counters {
#define ZG_CACHE_COUNTER_MEMBER(name) Counter name;
    ZG_CACHE_COUNTERS(ZG_CACHE_COUNTER_MEMBER)
#undef ZG_CACHE_COUNTER_MEMBER
#define ZG_CACHE_GAUGE_MEMBER(name) Gauge name;
    ZG_CACHE_GAUGES(ZG_CACHE_GAUGE_MEMBER)
#undef ZG_CACHE_GAUGE_MEMBER
};

}  // namespace cache
