#include "base/memory_release.h"

#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace base {

namespace {

void trim_malloc() {
#if defined(__GLIBC__)
    // Also returns whole free pages inside the heaps, not only their free tops.
    ::malloc_trim(0);
#endif
}

}  // namespace

MemoryRelease::MemoryRelease(std::function<void()> release)
    : release_(release ? std::move(release) : std::function<void()>(trim_malloc)) {}

bool MemoryRelease::check() {
    if (checking_.test_and_set(std::memory_order_acquire)) return false;
    const std::int64_t live = live_.load(std::memory_order_relaxed);
    const std::int64_t peak = peak_.load(std::memory_order_relaxed);
    const bool release = peak - live >= kMinDrop && live <= peak / 2;
    if (release) {
        release_();
        // From here a new peak is measured (a connection opened meanwhile may have raised it).
        peak_.store(live_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    checking_.clear(std::memory_order_release);
    return release;
}

MemoryRelease& connection_memory() {
    static MemoryRelease instance;
    return instance;
}

}  // namespace base
