#pragma once
// Gives the memory of closed connections back to the system. malloc keeps what a program frees for
// its next allocations, so after a burst of connections the process would stay at its peak size
// for good. The live connections are counted; once their number has fallen to half its peak, and
// by at least kMinDrop, the free memory is released. A steady load never falls that far, so it
// pays nothing.

#include <atomic>
#include <cstdint>
#include <functional>

namespace base {

class MemoryRelease {
public:
    static constexpr std::int64_t kMinDrop = 512;

    // `release` gives free memory back (by default malloc's trim, where the C library has one).
    explicit MemoryRelease(std::function<void()> release = {});

    void opened() {
        const std::int64_t live = live_.fetch_add(1, std::memory_order_relaxed) + 1;
        // The peak is a hint: a lost race only delays a release.
        if (live > peak_.load(std::memory_order_relaxed)) peak_.store(live, std::memory_order_relaxed);
    }
    void closed() { live_.fetch_sub(1, std::memory_order_relaxed); }

    // Called now and then from any thread (the connection sweeps do); true when it released.
    bool check();

    std::int64_t live() const { return live_.load(std::memory_order_relaxed); }

private:
    std::function<void()> release_;
    std::atomic<std::int64_t> live_{0};
    std::atomic<std::int64_t> peak_{0};
    std::atomic_flag checking_;
};

// The process's count of connections.
MemoryRelease& connection_memory();

}  // namespace base
