#pragma once
// The newest access-log entries, for the administration views: at most `kCapacity` of them,
// newest first, in the order the exchanges finished.
//
// Every worker finishes exchanges all the time, so the entries are kept per thread shard: a
// thread appends to its own shard under a lock that only readers (and a thread sharing the shard)
// ever contend for, and evicts its own oldest entry. A read merges the shards by completion time.
// Each shard keeps up to `kCapacity` entries, so a read is exact however the work was spread;
// the price is memory: up to `kCapacity` entries per shard in use.

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <vector>

#include "base/spin_lock.h"
#include "base/thread_shard.h"
#include "logging/entry.h"

namespace logging {

class RecentBuffer {
public:
    static constexpr std::size_t kCapacity = 4'096;
    using Clock = std::chrono::steady_clock;

    // Keeps the entry, finished at `finished`, unless the shard's lock is held at this moment:
    // false then, and the entry is not kept.
    bool try_push(EntryPtr entry, Clock::time_point finished);

    // The newest entries, newest first: at most `limit`, never more than `kCapacity`.
    std::vector<EntryPtr> newest(std::size_t limit) const;

private:
    struct Slot {
        Clock::time_point finished;
        EntryPtr entry;
    };
    struct alignas(base::kCacheLine) Shard {
        // Tried by one writer that never waits; readers wait, for a writer's few instructions.
        mutable base::SpinLock guard;
        // Grows on demand; once it holds `kCapacity` it is a ring and `oldest` the slot the next
        // entry replaces.
        std::vector<Slot> slots;
        std::size_t oldest = 0;
    };

    std::array<Shard, base::kShards> shards_;
};

}  // namespace logging
