/*
 * Updates the cache's atomic numbers without locks and keeps them from settling on a wrapped value
 * at either end of the 64-bit range. Every access is relaxed, so reading a number orders no other
 * memory.
 */
#include "cache/counters.h"

namespace cache {

void Gauge::add(std::uint64_t n) noexcept {
    std::uint64_t v = value_.load(std::memory_order_relaxed);
    while (!value_.compare_exchange_weak(v, v > UINT64_MAX - n ? UINT64_MAX : v + n, std::memory_order_relaxed)) {
    }
}

void Gauge::sub(std::uint64_t n) noexcept {
    std::uint64_t v = value_.load(std::memory_order_relaxed);
    // A failed exchange reloads v, so the clamp is worked out afresh from the current value: 3
    // less 5 stores 0.
    while (!value_.compare_exchange_weak(v, v > n ? v - n : 0, std::memory_order_relaxed)) {
    }
}

bool Gauge::add_below(std::uint64_t limit) noexcept {
    std::uint64_t v = value_.load(std::memory_order_relaxed);
    do {
        if (v >= limit) return false;
    } while (!value_.compare_exchange_weak(v, v + 1, std::memory_order_relaxed));
    return true;
}

void Counter::add(std::uint64_t n) noexcept {
    // One locked add on the common path; the rare overflow is put back to the maximum.
    const std::uint64_t before = value_.fetch_add(n, std::memory_order_relaxed);
    if (before > UINT64_MAX - n) value_.store(UINT64_MAX, std::memory_order_relaxed);
}

}  // namespace cache
