#include "logging/recent.h"

#include <algorithm>
#include <utility>

namespace logging {

bool RecentBuffer::try_push(EntryPtr entry, Clock::time_point finished) {
    Shard& shard = shards_[base::shard_index()];
    EntryPtr evicted;  // let go of after the lock: freeing an entry takes a while
    {
        std::unique_lock lock(shard.guard, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        if (shard.slots.size() < kCapacity) {
            shard.slots.push_back(Slot{finished, std::move(entry)});
        } else {
            Slot& slot = shard.slots[shard.oldest];
            slot.finished = finished;
            evicted = std::exchange(slot.entry, std::move(entry));
            shard.oldest = (shard.oldest + 1) % kCapacity;
        }
    }
    return true;
}

std::vector<EntryPtr> RecentBuffer::newest(std::size_t limit) const {
    limit = std::min(limit, kCapacity);
    if (limit == 0) return {};
    std::vector<Slot> taken;
    for (const Shard& shard : shards_) {
        std::lock_guard lock(shard.guard);
        const std::size_t size = shard.slots.size();
        // Newest first: the slot before `oldest` (a ring only once full, when `oldest` moves).
        for (std::size_t k = 0; k < std::min(limit, size); ++k) {
            const std::size_t at = (shard.oldest + size - 1 - k) % size;
            taken.push_back(shard.slots[at]);
        }
    }
    // Each shard's part is newest first already; a stable order keeps it so between entries
    // finished at the same instant.
    std::stable_sort(taken.begin(), taken.end(), [](const Slot& a, const Slot& b) { return a.finished > b.finished; });
    std::vector<EntryPtr> out;
    out.reserve(std::min(limit, taken.size()));
    for (std::size_t k = 0; k < taken.size() && k < limit; ++k) out.push_back(std::move(taken[k].entry));
    return out;
}

}  // namespace logging
