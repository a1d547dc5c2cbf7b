#include "runtime/snapshot_cell.h"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace runtime {

// One thread's cached handle, on cache lines of its own. `mutex` is taken by its thread on every load and by a publisher
// only to drop the handle, so it is practically never contended.
struct alignas(64) SnapshotCell::Slot {
    std::mutex mutex;
    std::uint64_t generation = 0;
    std::shared_ptr<const config::Snapshot> handle;  // its own control block
    bool dead = false;  // the cell is gone
};

namespace {

std::atomic<std::uint64_t> next_cell_id{1};

// The owner behind one thread's handle. Over-aligned, so its control block (whose counts every
// copy of the handle changes) shares no cache line with another thread's.
struct alignas(64) Holder {
    std::shared_ptr<const config::Snapshot> snapshot;
};

struct ThreadSlots {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<SnapshotCell::Slot>>> entries;
};
thread_local ThreadSlots thread_slots;

}  // namespace

SnapshotCell::SnapshotCell(std::shared_ptr<const config::Snapshot> initial,
                           std::optional<boost::asio::any_io_executor> retire)
    : id_(next_cell_id.fetch_add(1, std::memory_order_relaxed)), retire_(std::move(retire)) {
    published_ = wrap(std::move(initial));
}

SnapshotCell::~SnapshotCell() {
    std::lock_guard lock(mutex_);
    for (auto& slot : slots_) {
        std::lock_guard slot_lock(slot->mutex);
        slot->handle.reset();
        slot->dead = true;
    }
}

std::shared_ptr<const config::Snapshot> SnapshotCell::wrap(std::shared_ptr<const config::Snapshot> snapshot) const {
    if (!retire_ || !snapshot) return snapshot;
    const config::Snapshot* raw = snapshot.get();
    return std::shared_ptr<const config::Snapshot>(
        raw, [executor = *retire_, owner = std::move(snapshot)](const config::Snapshot*) mutable {
            boost::asio::post(executor, [owner = std::move(owner)]() mutable { owner.reset(); });
        });
}

SnapshotCell::Slot& SnapshotCell::slot() const {
    auto& entries = thread_slots.entries;
    for (auto& [id, s] : entries) {
        if (id == id_) return *s;
    }
    // First load of this thread: forget the slots of cells that are gone, then register.
    std::erase_if(entries, [](const auto& entry) {
        std::lock_guard lock(entry.second->mutex);
        return entry.second->dead;
    });
    auto s = std::make_shared<Slot>();
    {
        std::lock_guard lock(mutex_);
        slots_.push_back(s);
    }
    entries.emplace_back(id_, s);
    return *s;
}

std::shared_ptr<const config::Snapshot> SnapshotCell::load() const {
    Slot& s = slot();
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    {
        std::lock_guard lock(s.mutex);
        if (s.generation == generation && s.handle) return s.handle;
    }
    // Refresh. The cell lock is never taken while holding a slot lock (publishers take them
    // the other way round).
    std::shared_ptr<const config::Snapshot> shared;
    std::uint64_t current = 0;
    {
        std::lock_guard cell_lock(mutex_);
        shared = published_;
        current = generation_.load(std::memory_order_relaxed);
    }
    // A handle with a control block of this thread's own, keeping the shared one alive.
    auto holder = std::make_shared<Holder>(Holder{shared});
    const config::Snapshot* raw = holder->snapshot.get();
    std::shared_ptr<const config::Snapshot> handle(std::move(holder), raw);
    std::shared_ptr<const config::Snapshot> replaced;
    {
        std::lock_guard lock(s.mutex);
        // A publication between the two locks left `current` behind: the next load refreshes.
        replaced = std::exchange(s.handle, handle);
        s.generation = current;
    }
    return handle;
}

void SnapshotCell::publish(std::shared_ptr<const config::Snapshot> next) {
    auto wrapped = wrap(std::move(next));
    std::shared_ptr<const config::Snapshot> old;
    std::vector<std::shared_ptr<const config::Snapshot>> dropped;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(published_, std::move(wrapped));
        generation_.fetch_add(1, std::memory_order_acq_rel);
        dropped.reserve(slots_.size());
        for (auto& slot : slots_) {
            std::lock_guard slot_lock(slot->mutex);
            if (slot->handle) dropped.push_back(std::move(slot->handle));
        }
    }
    // The handles go here, outside the locks; requests holding copies keep the old one alive.
}

}  // namespace runtime
