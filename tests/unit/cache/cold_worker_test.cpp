// The cold worker and what feeds it: the queue's bound, deletions that are never dropped, the
// drain after cancellation, the collection, cleanup jobs, the shutdown flush, and purges and
// bans that stay done across a restart.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/detached.hpp>

#include "cold_fixture.h"

namespace cache_test {
namespace {

using Step = cache::Cache::ColdStep;

// Holds the cold writer at its first step until released.
struct Gate {
    std::promise<void> open;
    // A shared future lets each later write wait as well; once open is set, the waits return at
    // once and the hook no longer delays anything.
    std::shared_future<void> opened = open.get_future().share();
    std::atomic<int> entered{0};
    void install(cache::Cache& c) {
        // The hook blocks its thread while the test keeps running the io context, so it has to run
        // on another thread and entered must be atomic. It captures this: a test has to open the
        // gate and let the writes finish before the gate goes out of scope.
        c.set_cold_hook([this](Step step, const cache::Key&) {
            if (step != Step::create_shard) return;
            ++entered;
            opened.wait();
        });
    }
};

class ColdWorker : public ColdFixture {
public:
    // Puts an object on the cold queue without passing through the memory tier, and returns false
    // when the queue refuses it. Without Vary names it is filed under its base key, which is what
    // paths() computes. The zeros are the generations of a fresh cache, so the write counts as
    // current until something is invalidated.
    bool demote(std::string_view target, Object o = {}) {
        auto t = ticket(target);
        auto e = entry_for(t, o);
        e.vary.clear();
        e.base_key = t->base_key;
        return cache->enqueue_demotion(t->base_key, std::move(e), cache->revision(), 0, 0, 0);
    }
    cache::ColdPaths paths(std::string_view target) { return cache::cold_paths(root(), key_of(target)); }
    // Waits until the worker has passed what was queued so far; the deadline bounds the wait if
    // the worker is stuck.
    void settle() { ASSERT_TRUE(test::run(io, wait_barrier())); }
    boost::asio::awaitable<bool> wait_barrier() {
        co_return co_await cache->cold_barrier().wait_until(std::chrono::steady_clock::now() + test::kBound);
    }
};

TEST_F(ColdWorker, SixteenPersistsWaitTheSeventeenthIsDroppedAndDeletionsAlwaysQueue) {
    start();
    Gate gate;
    gate.install(*cache);
    ASSERT_TRUE(demote("/busy"));
    // The worker must have taken /busy off the queue before the loop, or /busy would use one of
    // the sixteen places and /q15 would be refused.
    ASSERT_TRUE(test::run_until(io, [&] { return gate.entered == 1; }));
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(demote("/q" + std::to_string(i))) << i;
    EXPECT_FALSE(demote("/dropped"));
    EXPECT_EQ(cache->counters().cold_queue_dropped.load(), 1u);
    // The default body is hello, 5 bytes: sixteen queued make 80, and the 5 of /busy, already
    // being written, are counted apart from them.
    EXPECT_EQ(cache->counters().cold_queue_items.load(), 16u);
    EXPECT_EQ(cache->counters().cold_queue_bytes.load(), 16u * 5);
    EXPECT_EQ(cache->counters().cold_write_bytes_active.load(), 5u);
    // Deletions queue behind the persists, whatever the bound.
    spit(dir / "stray.body", "x");
    // Twenty deletions exceed the bound of sixteen that stopped /dropped, and the file stays until
    // the gate opens because they wait their turn.
    for (int i = 0; i < 20; ++i) cache->enqueue_cold_delete({dir / "stray.body"});
    EXPECT_TRUE(fs::exists(dir / "stray.body"));
    gate.open.set_value();
    settle();
    EXPECT_FALSE(fs::exists(dir / "stray.body"));
    EXPECT_EQ(cache->cold_entries(), 17u);
    EXPECT_EQ(cache->counters().hot_demotions.load(), 17u);
    EXPECT_EQ(cache->counters().cold_queue_items.load(), 0u);
    EXPECT_EQ(cache->counters().cold_queue_bytes.load(), 0u);
    EXPECT_EQ(cache->counters().cold_write_bytes_active.load(), 0u);
}

TEST_F(ColdWorker, AfterCancellationTheQueueDrainsAndNewPersistsAreRefused) {
    start();
    Gate gate;
    gate.install(*cache);
    ASSERT_TRUE(demote("/a"));
    ASSERT_TRUE(test::run_until(io, [&] { return gate.entered == 1; }));
    ASSERT_TRUE(demote("/b"));
    token.cancel();
    // A refusal after cancellation uses the same counter as a full queue, while /b, accepted
    // before it, must still be written.
    EXPECT_FALSE(demote("/late"));
    EXPECT_EQ(cache->counters().cold_queue_dropped.load(), 1u);
    // A purge answered now still reaches the disk: deletions queue until the worker ends.
    spit(dir / "stray.body", "x");
    cache->enqueue_cold_delete({dir / "stray.body"});
    gate.open.set_value();
    auto drained = test::run(io, cache->cold_drained(std::chrono::steady_clock::now() + test::kBound));
    ASSERT_TRUE(drained && *drained);
    EXPECT_EQ(cache->cold_entries(), 2u);
    EXPECT_FALSE(fs::exists(dir / "stray.body"));
    // Once the worker has ended, deletions run directly.
    spit(dir / "late.body", "x");
    cache->enqueue_cold_delete({dir / "late.body"});
    ASSERT_TRUE(test::run_until(io, [&] { return !fs::exists(dir / "late.body"); }));
}

TEST_F(ColdWorker, AClearThatFailsCountsOneErrorAndAMissingRootNone) {
    start();
    cache->purge(std::nullopt);
    settle();
    EXPECT_EQ(cache->counters().cold_errors.load(), 0u);
    // An immutable file below the root: nothing, not even root, removes it.
    spit(root() / "ab" / "pinned.body", "x");
    const int fd = ::open((root() / "ab" / "pinned.body").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // Setting the flag needs a file system with inode flags and the Linux capability for immutable
    // files; without them the test fails here instead of passing for the wrong reason. The present
    // flags are read first so that the others keep their values.
    ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << "the file system keeps no inode flags";
    flags |= FS_IMMUTABLE_FL;
    ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << "cannot set the immutable flag";
    cache->purge(std::nullopt);
    settle();
    EXPECT_EQ(cache->counters().cold_errors.load(), 1u);
    // Must be undone, or the fixture could not remove the directory afterwards.
    flags &= ~FS_IMMUTABLE_FL;
    EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    ::close(fd);
}

TEST_F(ColdWorker, EveryPersistRunsACollectionPass) {
    // Set before start(), which hands the settings to the cache. A limit of 10 gives a high mark
    // of 9 and a target of 8, so the first eight writes remove nothing and the ninth brings the
    // count back by one.
    settings.cold_max_entries = 10;
    start();
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(demote("/o" + std::to_string(i)));
    settle();
    // 9 objects reach the high mark ceil(9.0); the pass removes down to floor(8.0).
    EXPECT_EQ(cache->cold_entries(), 8u);
    EXPECT_EQ(cache->counters().cold_evictions.load(), 1u);
    EXPECT_TRUE(cache->consistent());
}

TEST(ColdGcMarks, RoundingAndOverflow) {
    struct Case {
        std::uint64_t bytes, entries;
        cache::ColdGcMarks marks;
    };
    // Byte marks are 90 and 80 percent rounded down: 65536 gives 58982.4 and 52428.8, so 58982 and
    // 52428. The entry high mark rounds up and its target down: 11 gives 9.9 and 8.8, so 10 and 8.
    // In the last row the expected marks are those of a product that stops at the maximum before
    // the division by 100, which makes both byte marks equal.
    const Case cases[] = {
        {65536, 10, {58982, 9, 52428, 8}},
        {65537, 11, {58983, 10, 52429, 8}},
        {1099511627776, 1000000, {989560464998, 900000, 879609302220, 800000}},
        {UINT64_MAX, 1, {UINT64_MAX / 100, 1, UINT64_MAX / 100, 0}},
    };
    for (const auto& c : cases) {
        const auto m = cache::cold_gc_marks(c.bytes, c.entries);
        EXPECT_EQ(m.bytes_high, c.marks.bytes_high) << c.bytes;
        EXPECT_EQ(m.entries_high, c.marks.entries_high) << c.entries;
        EXPECT_EQ(m.bytes_target, c.marks.bytes_target) << c.bytes;
        EXPECT_EQ(m.entries_target, c.marks.entries_target) << c.entries;
    }
}

TEST_F(ColdWorker, CollectionStaysBelowItsMarksAndLimit) {
    // The worker is not started, so passes run when the test asks. With 20 entries the marks are
    // 18 and 16; 17 objects lie between them and stay. Cutting the limit to 10 makes them 9 and 8,
    // where nine objects would have to go, but cold_gc_max_delete ends the pass after two, leaving
    // 15.
    settings.cold_max_entries = 20;
    settings.cold_gc_max_delete = 2;
    cache->configure(settings);
    for (int i = 0; i < 17; ++i) {
        auto t = ticket("/g" + std::to_string(i));
        auto e = entry_for(t, {});
        e.vary.clear();
        cache::ColdDraft d{t->base_key, std::move(e), root(), kRevision, 0, 0, 0};
        d.entry.base_key = t->base_key;
        test::run(io, cache->persist_cold_inner(std::move(d)));
    }
    // 17 < ceil(18.0): nothing, though above the 16 target.
    EXPECT_EQ(test::run(io, cache->cold_gc_pass())->removed, 0u);
    settings.cold_max_entries = 10;
    cache->configure(settings);
    // Far above: at most two per pass.
    EXPECT_EQ(test::run(io, cache->cold_gc_pass())->removed, 2u);
    EXPECT_EQ(cache->cold_entries(), 15u);
}

// Parameters are taken by value so that the cache and the request live in the coroutine's frame
// for as long as it runs.
boost::asio::awaitable<base::Result<cache::ColdCleanupJob>> cleanup(std::shared_ptr<cache::Cache> c,
                                                                    cache::ColdCleanupRequest r) {
    co_return co_await c->start_cold_cleanup(std::move(r));
}

TEST_F(ColdWorker, CleanupRequestsAreCheckedInOrder) {
    struct Case {
        cache::ColdCleanupRequest request;
        bool cold;
        const char* message;
    };
    using R = cache::ColdCleanupRequest;
    // The first failing check answers: a request without criteria gets that message even when the
    // tier is off, and a request that is otherwise valid hears that the tier is disabled. The
    // accepted rows include the bounds 1 for oldest and 31536000 for unused_for_seconds.
    const Case cases[] = {
        {R{}, true, "at least one cold-cache cleanup criterion is required"},
        {R{}, false, "at least one cold-cache cleanup criterion is required"},
        {R{0, std::nullopt, false}, true, "unused_for_seconds must be 1..31536000"},
        {R{31'536'001, std::nullopt, false}, true, "unused_for_seconds must be 1..31536000"},
        {R{std::nullopt, 0, false}, true, "oldest must be 1..10000"},
        {R{std::nullopt, 10'001, true}, true, "oldest must be 1..10000"},
        {R{std::nullopt, std::nullopt, true}, false, "cold cache is disabled"},
        {R{std::nullopt, std::nullopt, true}, true, nullptr},
        {R{std::nullopt, 1, false}, true, nullptr},
        {R{31'536'000, std::nullopt, false}, true, nullptr},
    };
    std::uint64_t next_id = 1;
    for (const auto& c : cases) {
        settings.cold_enabled = c.cold;
        cache->configure(settings);
        auto job = *test::run(io, cleanup(cache, c.request));
        if (c.message) {
            ASSERT_FALSE(job);
            EXPECT_EQ(job.error().joined(), c.message);
        } else {
            ASSERT_TRUE(job) << job.error().joined();
            // next_id moves on accepted rows alone, so the three of them get 1, 2 and 3 although
            // refusals came before.
            EXPECT_EQ(job->id, next_id++) << "ids are used only by registered jobs";
            EXPECT_EQ(job->status, "queued");
            EXPECT_FALSE(job->error);
        }
    }
    EXPECT_FALSE(cache->cold_cleanup_job(0));
}

TEST_F(ColdWorker, JobsSelectTheOldestNeverHitObjectsAndTheRegistryKeeps64) {
    settings.cold_gc_max_delete = 3;
    start();
    for (int i = 0; i < 5; ++i) {
        Object o;
        ASSERT_TRUE(demote("/j" + std::to_string(i), o));
        // Settling after each write files the objects one at a time, so /j0 and /j1 are the
        // oldest.
        settle();
    }
    ASSERT_EQ(cache->cold_entries(), 5u);
    auto job = *test::run(io, cleanup(cache, cache::ColdCleanupRequest{std::nullopt, 2, true}));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, "queued");
    ASSERT_TRUE(test::run_until(io, [&] { return cache->cold_cleanup_job(job->id)->status == "done"; }));
    settle();
    const auto done = *cache->cold_cleanup_job(job->id);
    EXPECT_EQ(done.removed_entries, 2u);
    // Two bodies of 5 bytes are 10, so a sum above 10 shows that more than the bodies counts as
    // freed.
    EXPECT_GT(done.freed_bytes, 10u);
    EXPECT_FALSE(fs::exists(paths("/j0").json));
    EXPECT_FALSE(fs::exists(paths("/j1").json));
    EXPECT_TRUE(fs::exists(paths("/j2").json));
    EXPECT_EQ(cache->counters().cold_evictions.load(), 2u);

    // The limit holds over `oldest`.
    auto capped = *test::run(io, cleanup(cache, cache::ColdCleanupRequest{1, 5, false}));
    ASSERT_TRUE(capped);
    // Nothing was unused for a second yet.
    ASSERT_TRUE(test::run_until(io, [&] { return cache->cold_cleanup_job(capped->id)->status == "done"; }));
    EXPECT_EQ(cache->cold_cleanup_job(capped->id)->removed_entries, 0u);

    // The first two jobs had ids 1 and 2, and these get 3 to 66. A registry of 64 then holds
    // exactly 3 to 66.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(*test::run(io, cleanup(cache, cache::ColdCleanupRequest{1, 1, false})));
    EXPECT_FALSE(cache->cold_cleanup_job(job->id));
    EXPECT_FALSE(cache->cold_cleanup_job(capped->id));
    EXPECT_TRUE(cache->cold_cleanup_job(3));
    EXPECT_TRUE(cache->cold_cleanup_job(66));
}

TEST_F(ColdWorker, ARemovalRunLeavesAnObjectWhoseBodyIsBeingRead) {
    for (const char* target : {"/x", "/y"}) {
        auto t = ticket(target);
        auto e = entry_for(t, {});
        e.vary.clear();
        e.base_key = t->base_key;
        test::run(io,
                  cache->persist_cold_inner(cache::ColdDraft{t->base_key, std::move(e), root(), kRevision, 0, 0, 0}));
    }
    ASSERT_EQ(cache->cold_entries(), 2u);
    // Both pool threads held: the read of /x is under way but cannot finish.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> held{0};
    // The pool has two threads, so two waiting tasks fill it and a file read queued after them
    // cannot begin. Each task holds its own copy of the shared future.
    for (int i = 0; i < 2; ++i) {
        auto hold = [released, &held] {
            ++held;
            released.wait();
        };
        boost::asio::co_spawn(io, pool.run(std::move(hold)), boost::asio::detached);
    }
    ASSERT_TRUE(test::run_until(io, [&] { return held == 2; }));
    std::optional<std::optional<cache::Hit>> read;
    boost::asio::co_spawn(io, cache->get_tiered(ticket("/x"), settings),
                          [&](std::exception_ptr, std::optional<cache::Hit> hit) { read = std::move(hit); });
    // The active bytes show that the read has claimed /x before the removal looks for candidates;
    // without this wait /x might be removed first.
    ASSERT_TRUE(test::run_until(io, [&] { return cache->counters().cold_read_bytes_active.load() > 0; }));
    cache::ColdSelection selection;
    selection.criteria = cache::ColdCleanupRequest{std::nullopt, std::nullopt, true};
    selection.limit = 10;
    // Both objects fit the criterion and the limit of 10. The call has to return while both pool
    // threads are held, so it cannot depend on the pool to finish.
    const auto removed = *test::run(io, cache->remove_cold_candidates(selection));
    EXPECT_EQ(removed.removed, 1u) << "only /y";
    release.set_value();
    ASSERT_TRUE(test::run_until(io, [&] { return read.has_value(); }));
    ASSERT_TRUE(*read);
    EXPECT_EQ(body_of(**read), "hello");
}

TEST_F(ColdWorker, TheFlushWritesLeastRecentlyUsedFirstAndStopsAtItsDeadline) {
    for (const char* target : {"/a", "/b", "/c"}) ASSERT_TRUE(store(target));
    std::mutex m;
    std::vector<cache::Key> order;
    // create_shard comes once per write, so the keys are recorded in writing order. The mutex is
    // there because the hook may run off the test's thread.
    cache->set_cold_hook([&](Step step, const cache::Key& key) {
        if (step != Step::create_shard) return;
        std::lock_guard lock(m);
        order.push_back(key);
    });
    // Off by setting, forced for an update.
    settings.cold_on_shutdown = false;
    cache->configure(settings);
    auto plain = *test::run(io, cache->flush_hot_to_cold(std::chrono::steady_clock::time_point::max()));
    EXPECT_EQ(plain.moved, 0u);
    EXPECT_EQ(cache->hot_entries(), 3u);
    auto forced = *test::run(io, cache->flush_hot_to_cold_for_update(std::chrono::steady_clock::time_point::max()));
    EXPECT_EQ(forced.moved, 3u);
    EXPECT_TRUE(forced.finished);
    EXPECT_EQ(order, (std::vector<cache::Key>{key_of("/a"), key_of("/b"), key_of("/c")}));
    EXPECT_EQ(cache->cold_entries(), 3u);

    // A deadline that passes during a write: that write finishes, nothing more is taken.
    for (const char* target : {"/d", "/e"}) ASSERT_TRUE(store(target));
    // The write of /d begins before the deadline and is held at its metadata rename until 50 ms
    // after it. It still completes, so four objects are cold, and /e stays in memory.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    cache->set_cold_hook([&](Step step, const cache::Key&) {
        if (step == Step::rename_json) std::this_thread::sleep_until(deadline + std::chrono::milliseconds(50));
    });
    auto cut = *test::run(io, cache->flush_hot_to_cold_for_update(deadline));
    EXPECT_FALSE(cut.finished);
    EXPECT_EQ(cut.moved, 1u);
    EXPECT_EQ(cache->hot_entries(), 1u);
    EXPECT_EQ(cache->cold_entries(), 4u);
    EXPECT_TRUE(fs::exists(paths("/d").json));

    // Off entirely: nothing leaves memory, also for an update.
    settings.cold_enabled = false;
    cache->configure(settings);
    EXPECT_EQ(test::run(io, cache->flush_hot_to_cold_for_update(std::chrono::steady_clock::time_point::max()))->moved,
              0u);
    EXPECT_EQ(cache->hot_entries(), 1u);
}

TEST_F(ColdWorker, AnObjectTooLargeForTheTierIsStillCountedAsMoved) {
    settings.cold_max_bytes = 65536;
    // The object limit is raised to 1048576 bytes so that memory accepts 70000, which the disk
    // budget of 65536 cannot hold. moved counts what left memory, not what was kept on disk.
    settings.max_object_bytes = 1 << 20;
    cache->configure(settings);
    Object big;
    big.body = std::string(70000, 'x');
    ASSERT_TRUE(store("/big", big));
    auto flushed = *test::run(io, cache->flush_hot_to_cold(std::chrono::steady_clock::time_point::max()));
    EXPECT_EQ(flushed.moved, 1u);
    EXPECT_EQ(cache->cold_entries(), 0u);
    EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(ColdWorker, APurgeBehindSixteenPersistsStaysDoneAfterARestart) {
    start();
    Gate gate;
    gate.install(*cache);
    ASSERT_TRUE(demote("/p0"));
    ASSERT_TRUE(test::run_until(io, [&] { return gate.entered == 1; }));
    for (int i = 1; i <= 16; ++i) ASSERT_TRUE(demote("/p" + std::to_string(i)));
    // The queued persists carry the old generation; the purge clears the directory after them.
    cache->purge(std::nullopt);
    // Cancelled while the gate is still shut, so the purge and the sixteen writes before it are
    // carried out by the drain. The reload then shows what a restart would find.
    token.cancel();
    gate.open.set_value();
    ASSERT_TRUE(*test::run(io, cache->cold_drained(std::chrono::steady_clock::now() + test::kBound)));
    auto next = reload();
    EXPECT_EQ(next->cold_entries(), 0u);
    EXPECT_EQ(files(), std::vector<std::string>{});
}

TEST_F(ColdWorker, ABannedObjectDoesNotComeBackThroughTheShutdownFlush) {
    start();
    ASSERT_TRUE(demote("/banned/cold"));
    settle();
    ASSERT_TRUE(store("/banned/hot"));
    ASSERT_TRUE(store("/kept"));
    cache::InvalidationRequest ban;
    ban.operation = cache::InvalidationOperation::ban;
    ban.selector = cache::InvalidationSelector::prefix;
    ban.value = "/banned";
    ASSERT_TRUE(cache->invalidate(ban));
    settle();
    token.cancel();
    ASSERT_TRUE(*test::run(io, cache->cold_drained(std::chrono::steady_clock::now() + test::kBound)));
    auto flushed = *test::run(io, cache->flush_hot_to_cold(std::chrono::steady_clock::time_point::max()));
    // Both hot objects leave memory and count as moved, the banned one included, but that one is
    // not there after the reload.
    EXPECT_EQ(flushed.moved, 2u);
    auto next = reload();
    EXPECT_EQ(next->cold_entries(), 1u);
    EXPECT_FALSE(lookup(next, "/banned/hot"));
    EXPECT_FALSE(lookup(next, "/banned/cold"));
    EXPECT_TRUE(lookup(next, "/kept"));
}

TEST_F(ColdWorker, MaintenanceDemotesOldObjectsWithinTheQueuesRoom) {
    settings.cold_on_idle = false;
    settings.cold_on_age = true;
    settings.cold_max_hot_seconds = 5;
    start();
    Gate gate;
    gate.install(*cache);
    ASSERT_TRUE(demote("/busy"));
    ASSERT_TRUE(test::run_until(io, [&] { return gate.entered == 1; }));
    const auto now = std::chrono::steady_clock::now();
    // Forty objects count as more than five seconds old and one as two; the start time is set back
    // instead of waiting.
    for (int i = 0; i <= 40; ++i) {
        auto t = ticket("/m" + std::to_string(i));
        auto e = entry_for(t, {});
        e.vary.clear();
        // Resident for five whole seconds; the last one for two.
        e.resident_since = now - std::chrono::milliseconds(i == 40 ? 2000 : 5500);
        ASSERT_TRUE(cache->insert_inner(t, std::move(e), settings, true));
    }
    test::run(io, cache->maintain());
    // The queue had room for 16: the other 24 old objects wait for later cycles.
    EXPECT_EQ(cache->hot_entries(), 25u);
    EXPECT_EQ(cache->counters().cold_queue_items.load(), 16u);
    EXPECT_EQ(cache->counters().evictions.load(), 0u);
    gate.open.set_value();
    settle();
    // (The task's own 5-second cycle may have run meanwhile: count both tiers.)
    test::run(io, cache->maintain());
    settle();
    // The second cycle can move 16 of the 25 left, which leaves at most 9. The sum of both tiers
    // is the 41 stored here plus /busy, 42, however far the task's own cycle got.
    EXPECT_LE(cache->hot_entries(), 9u);
    EXPECT_GE(cache->hot_entries(), 1u) << "the young object stays";
    EXPECT_EQ(cache->hot_entries() + cache->cold_entries(), 42u);

    // Off: nothing moves.
    settings.cold_on_age = false;
    cache->configure(settings);
    const auto hot = cache->hot_entries();
    test::run(io, cache->maintain());
    EXPECT_EQ(cache->hot_entries(), hot);
}

}  // namespace
}  // namespace cache_test
