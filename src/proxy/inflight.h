#pragma once
// The process-wide in-flight limit: one permit per admitted exchange, taken without ever
// waiting (one compare-and-swap loop) and given back when the exchange's record is released.

#include <atomic>
#include <cstddef>

namespace proxy {

class InflightLimit {
public:
    explicit InflightLimit(std::size_t capacity) : capacity_(capacity), available_(capacity) {}
    InflightLimit(const InflightLimit&) = delete;
    InflightLimit& operator=(const InflightLimit&) = delete;

    // One permit, or false when none is left or the limit is closed.
    bool try_acquire() noexcept {
        std::size_t n = available_.load(std::memory_order_relaxed);
        while (n != 0 && n != kClosed) {
            if (available_.compare_exchange_weak(n, n - 1, std::memory_order_acquire, std::memory_order_relaxed)) {
                return true;
            }
        }
        return false;
    }
    // Gives one permit back; only for a permit try_acquire() gave.
    void release() noexcept {
        std::size_t n = available_.load(std::memory_order_relaxed);
        while (n != kClosed &&
               !available_.compare_exchange_weak(n, n + 1, std::memory_order_release, std::memory_order_relaxed)) {
        }
    }
    // No permit is given from now on; permits already taken stay valid.
    void close() noexcept { available_.store(kClosed, std::memory_order_relaxed); }

    std::size_t capacity() const noexcept { return capacity_; }
    // Permits not taken (0 once closed).
    std::size_t available() const noexcept {
        const std::size_t n = available_.load(std::memory_order_relaxed);
        return n == kClosed ? 0 : n;
    }

private:
    static constexpr std::size_t kClosed = static_cast<std::size_t>(-1);
    const std::size_t capacity_;
    std::atomic<std::size_t> available_;
};

}  // namespace proxy
