#pragma once
// The process-wide in-flight limit: one permit per admitted exchange, taken without ever waiting
// and given back when the exchange's record is released.
//
// Workers take and give back permits at every request, so the free permits are spread over
// per-thread shards, each on a cache line of its own: a thread takes from its own shard, refills
// it from the common pool a batch at a time, and only when both are empty looks through the other
// shards. A shard that has gathered more than two batches returns one to the pool. No more than
// `capacity` permits are ever out; a permit is refused only when every shard and the pool were
// found empty (one moving between a shard and the pool at that instant can be missed).

#include <array>
#include <atomic>
#include <cstddef>

#include "base/thread_shard.h"

namespace proxy {

class InflightLimit {
public:
    explicit InflightLimit(std::size_t capacity);
    InflightLimit(const InflightLimit&) = delete;
    InflightLimit& operator=(const InflightLimit&) = delete;

    // One permit, or false when none is left or the limit is closed.
    bool try_acquire() noexcept;
    // Gives one permit back; only for a permit try_acquire() gave.
    void release() noexcept;
    // No permit is given from now on; permits already taken stay valid.
    void close() noexcept { closed_.store(true, std::memory_order_relaxed); }

    std::size_t capacity() const noexcept { return capacity_; }
    // Permits not taken (0 once closed).
    std::size_t available() const noexcept;

private:
    struct alignas(base::kCacheLine) Shard {
        std::atomic<std::size_t> spare{0};
    };

    const std::size_t capacity_;
    const std::size_t batch_;
    std::atomic<bool> closed_{false};
    alignas(base::kCacheLine) std::atomic<std::size_t> pool_;
    std::array<Shard, base::kShards> shards_;
};

}  // namespace proxy
