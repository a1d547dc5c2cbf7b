#include "proxy/inflight.h"

#include <algorithm>

namespace proxy {

namespace {

// Takes up to `most` from `count`: how many it took.
std::size_t take(std::atomic<std::size_t>& count, std::size_t most) noexcept {
    std::size_t n = count.load(std::memory_order_relaxed);
    while (n != 0) {
        const std::size_t taken = std::min(n, most);
        if (count.compare_exchange_weak(n, n - taken, std::memory_order_acquire, std::memory_order_relaxed)) {
            return taken;
        }
    }
    return 0;
}

}  // namespace

InflightLimit::InflightLimit(std::size_t capacity)
    // A batch small enough that every shard can hold some while the pool keeps the rest.
    : capacity_(capacity), batch_(std::clamp<std::size_t>(capacity / (4 * base::kShards), 1, 64)), pool_(capacity) {}

bool InflightLimit::try_acquire() noexcept {
    if (closed_.load(std::memory_order_relaxed)) return false;
    Shard& own = shards_[base::shard_index()];
    if (take(own.spare, 1) == 1) return true;
    if (const std::size_t taken = take(pool_, batch_); taken != 0) {
        if (taken > 1) own.spare.fetch_add(taken - 1, std::memory_order_release);
        return true;
    }
    for (Shard& other : shards_) {
        if (&other != &own && take(other.spare, 1) == 1) return true;
    }
    return false;
}

void InflightLimit::release() noexcept {
    Shard& own = shards_[base::shard_index()];
    const std::size_t held = own.spare.fetch_add(1, std::memory_order_release) + 1;
    if (held <= 2 * batch_) return;
    // Another thread may take from the shard meanwhile: what moves is what was taken.
    if (const std::size_t moved = take(own.spare, batch_); moved != 0)
        pool_.fetch_add(moved, std::memory_order_release);
}

std::size_t InflightLimit::available() const noexcept {
    if (closed_.load(std::memory_order_relaxed)) return 0;
    std::size_t free = pool_.load(std::memory_order_relaxed);
    for (const Shard& shard : shards_) free += shard.spare.load(std::memory_order_relaxed);
    return std::min(free, capacity_);
}

}  // namespace proxy
