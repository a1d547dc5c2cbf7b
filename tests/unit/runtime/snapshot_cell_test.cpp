// The published-snapshot cell: loads racing with publications, and when retired snapshots go.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "runtime/snapshot_cell.h"

namespace {

// Only the revision is set, as the tests tell snapshots apart by it.
std::shared_ptr<const config::Snapshot> snapshot_at(std::int64_t revision) {
    auto s = std::make_shared<config::Snapshot>();
    s->revision = revision;
    return s;
}

TEST(SnapshotCell, ConcurrentLoadsSeeOnlyPublishedSnapshotsInOrderAndRetiredOnesAreFreed) {
    constexpr int kPublications = 200;
    constexpr int kReaders = 6;
    // Weak pointers record every snapshot without keeping it alive; each is stored before the
    // strong handle is moved into the cell.
    std::vector<std::weak_ptr<const config::Snapshot>> published;
    auto first = snapshot_at(0);
    published.push_back(first);
    runtime::SnapshotCell cell(std::move(first));

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            // Starts below the first revision, 0. After that a reader may see the same revision
            // again or skip some, but never go back.
            std::int64_t last = -1;
            while (!done.load()) {
                const auto s = cell.load();
                if (!s || s->revision < last) ++failures;
                if (s) last = s->revision;
            }
            // `done` is set after the last publication, so a reader that has seen it must load
            // revision 200.
            if (cell.load()->revision != kPublications) ++failures;
        });
    }
    for (int i = 1; i <= kPublications; ++i) {
        auto next = snapshot_at(i);
        published.push_back(next);
        cell.publish(std::move(next));
        if (i % 20 == 0) std::this_thread::yield();
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);

    // Only the newest is still alive: no reader's cached handle keeps a retired one.
    for (int i = 0; i < kPublications; ++i) EXPECT_TRUE(published[i].expired()) << i;
    EXPECT_FALSE(published.back().expired());
}

TEST(SnapshotCell, AHandleKeepsItsSnapshotAndTheRetireExecutorDestroysIt) {
    // A single worker thread, distinct from the test's, so the thread id shows where the deletion
    // ran.
    boost::asio::thread_pool retire(1);
    std::atomic<bool> destroyed{false};
    std::thread::id destroyed_on;
    auto raw = new config::Snapshot();
    raw->revision = 1;
    // The custom deleter records the thread that drops the last reference.
    std::shared_ptr<const config::Snapshot> first(raw, [&](const config::Snapshot* s) {
        destroyed_on = std::this_thread::get_id();
        delete s;
        destroyed = true;
    });
    runtime::SnapshotCell cell(std::move(first), retire.get_executor());
    auto held = cell.load();
    cell.publish(snapshot_at(2));
    EXPECT_EQ(held->revision, 1) << "a request keeps the snapshot it started with";
    EXPECT_EQ(cell.load()->revision, 2);
    EXPECT_FALSE(destroyed.load());
    // The cell has already moved on to revision 2, so this handle is what still keeps the first
    // snapshot alive.
    held.reset();
    // Waits for the pool's outstanding work, so the deletion is finished before the flag and the
    // thread id are read.
    retire.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_NE(destroyed_on, std::this_thread::get_id()) << "freed on the retire executor";
}

}  // namespace
