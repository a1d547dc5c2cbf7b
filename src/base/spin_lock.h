#pragma once
// A lock that is one flag: taking it is one exchange, letting go one plain store, and a waiter
// yields its thread between looks. For data held for a few instructions or one copy, where a
// mutex would cost more than the work and would make its holder larger.

#include <atomic>
#include <thread>

namespace base {

class SpinLock {
public:
    bool try_lock() noexcept { return !held_.exchange(true, std::memory_order_acquire); }
    void lock() noexcept {
        while (!try_lock()) {
            while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
        }
    }
    void unlock() noexcept { held_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> held_{false};
};

}  // namespace base
