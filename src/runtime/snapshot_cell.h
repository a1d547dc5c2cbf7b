#pragma once
// The published configuration: one immutable snapshot behind a cell that every request reads
// and only the update pipeline replaces.
//
// A load never waits for a writer and scales with the number of threads: each thread keeps its
// own reference-counted handle on the published snapshot (a control block no other thread
// touches) and refreshes it when the publication generation moved on. A publication swaps the
// pointer, bumps the generation and drops every thread's cached handle, so the old snapshot lives
// exactly as long as the requests that loaded it. The last handle of a retired snapshot hands it
// to the retire executor (the blocking pool) to be destroyed there: a snapshot owns compiled
// expressions, TLS contexts and pools whose teardown must not run on a worker.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "config/snapshot.h"

namespace runtime {

class SnapshotCell {
public:
    // `retire`: where retired snapshots are destroyed; none: on the thread dropping the last handle.
    explicit SnapshotCell(std::shared_ptr<const config::Snapshot> initial,
                          std::optional<boost::asio::any_io_executor> retire = std::nullopt);
    ~SnapshotCell();
    SnapshotCell(const SnapshotCell&) = delete;
    SnapshotCell& operator=(const SnapshotCell&) = delete;

    // The published snapshot; keep the handle while anything taken from it lives.
    std::shared_ptr<const config::Snapshot> load() const;

    // Publishes `next`. Callers serialise publications (the application's persist lock).
    void publish(std::shared_ptr<const config::Snapshot> next);

    struct Slot;

private:
    std::shared_ptr<const config::Snapshot> wrap(std::shared_ptr<const config::Snapshot> snapshot) const;
    Slot& slot() const;

    const std::uint64_t id_;
    std::optional<boost::asio::any_io_executor> retire_;
    std::atomic<std::uint64_t> generation_{1};
    mutable std::mutex mutex_;  // guards published_ and slots_
    std::shared_ptr<const config::Snapshot> published_;
    mutable std::vector<std::shared_ptr<Slot>> slots_;
};

}  // namespace runtime
