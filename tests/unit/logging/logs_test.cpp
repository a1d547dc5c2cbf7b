/*
 * Exercises an in-memory log hub through its three outlets: a recent buffer read newest first, a
 * live feed read through subscriptions, and a queue that feeds the sinks. Entries go in through
 * push; the tests then read an outlet back and compare ids, or check the drop counters. The Logs
 * objects are constructed directly here, and the tests take from the queue themselves with
 * try_take. Small helpers build entries recognisable by id and the id lists to compare them with.
 */
#include "logging/logs.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using logging::LogEntry;
using logging::Logs;

// The path is derived from the id, so two calls with the same id give equal entries. A test can
// therefore compare a stored entry with a fresh entry(10), whose path is "/10".
LogEntry entry(std::uint64_t id) {
    LogEntry e;
    e.id = id;
    e.method = "GET";
    e.path = "/" + std::to_string(id);
    return e;
}

// Sets nothing but the switch and leaves the path at its default: the tests using it look at the
// queue, not at a written file.
logging::Settings with_file_sink(bool on) {
    logging::Settings settings;
    settings.file.enabled = on;
    return settings;
}

std::vector<std::uint64_t> ids(const std::vector<logging::EntryPtr>& entries) {
    std::vector<std::uint64_t> out;
    for (const auto& e : entries) out.push_back(e->id);
    return out;
}

TEST(LogsRecent, KeepsTheNewestEntriesNewestFirst) {
    Logs logs{logging::Settings{}};
    for (std::uint64_t i = 1; i <= 10; ++i) logs.push(entry(i));
    EXPECT_TRUE(logs.recent_limit(0).empty());
    EXPECT_EQ(ids(logs.recent_limit(1)), std::vector<std::uint64_t>{10});
    EXPECT_EQ(ids(logs.recent_limit(256)), (std::vector<std::uint64_t>{10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(*logs.recent_limit(3)[0], entry(10));
}

// Eviction is normal turnover and must not show up in dropped(). The expected oldest id, 5,000 -
// capacity + 1, presumes that the capacity is no larger than the number of pushes.
TEST(LogsRecent, FullBufferEvictsTheOldestWithoutCounting) {
    Logs logs{logging::Settings{}};
    for (std::uint64_t i = 1; i <= 5'000; ++i) logs.push(entry(i));
    auto all = logs.recent_limit(10'000);
    ASSERT_EQ(all.size(), Logs::kRecentCapacity);
    EXPECT_EQ(all.front()->id, 5'000u);
    EXPECT_EQ(all.back()->id, 5'000u - Logs::kRecentCapacity + 1);
    EXPECT_EQ(logs.dropped(), 0u);
}

// Pushes from one thread after another, all of them alive until the last has pushed (so each
// keeps its own place in the buffer): the buffer answers in the order the entries came,
// whichever thread pushed them.
void push_in_turns(Logs& logs, int turns, int each) {
    std::atomic<int> turn{0};
    // A plain integer is enough: only the thread whose turn it is touches it, and the store and
    // load of turn hand it over to the next thread.
    std::uint64_t next = 1;
    std::vector<std::thread> threads;
    for (int t = 0; t < turns; ++t) {
        threads.emplace_back([&, t] {
            // wait returns once the value differs from seen, which may be the turn of yet another
            // thread, so the loop loads again until its own number comes up.
            for (int seen = turn.load(); seen != t; seen = turn.load()) turn.wait(seen);
            for (int i = 0; i < each; ++i) logs.push(entry(next++));
            turn.store(t + 1);
            turn.notify_all();
            for (int seen = turn.load(); seen != turns; seen = turn.load()) turn.wait(seen);
        });
    }
    for (auto& thread : threads) thread.join();
}

std::vector<std::uint64_t> descending(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    // The test against 0 keeps the unsigned id from wrapping: with to == 0 the first condition
    // would hold for ever. So descending(3, 0) gives 3, 2, 1.
    for (std::uint64_t id = from; id >= to && id != 0; --id) out.push_back(id);
    return out;
}

TEST(LogsRecent, EntriesFromSeveralThreadsComeNewestFirst) {
    Logs logs{logging::Settings{}};
    // Six turns of three pushes use the ids 1 to 18: thread 0 pushes 1 to 3, thread 5 pushes 16 to
    // 18. A limit of 4 thus spans two threads, 18 to 16 and 15.
    push_in_turns(logs, 6, 3);
    EXPECT_EQ(ids(logs.recent_limit(256)), descending(18, 1));
    EXPECT_EQ(ids(logs.recent_limit(4)), descending(18, 15));
}

TEST(LogsRecent, TheNewestAreKeptWhateverThreadsPushedThem) {
    Logs logs{logging::Settings{}};
    push_in_turns(logs, 3, 3'000);
    EXPECT_EQ(ids(logs.recent_limit(10'000)), descending(9'000, 9'000 - Logs::kRecentCapacity + 1));
    EXPECT_EQ(logs.dropped(), 0u);
}

TEST(LogsRecent, ConcurrentPushesAreEitherKeptOrCountedAndAlwaysReachTheLiveFeed) {
    Logs logs{logging::Settings{}};
    // Must come before the threads start, since a subscription does not see earlier entries and
    // the live count below expects all 2,000.
    auto receiver = logs.subscribe();
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&logs, t] {
            for (int i = 0; i < kEach; ++i) {
                logs.push(entry(static_cast<std::uint64_t>(t * kEach + i)));
                // Reads overlap the pushes on purpose; the result does not matter, only that
                // reading disturbs neither the counts nor the feed.
                if (i % 50 == 0) (void)logs.recent_limit(64);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // An entry refused under contention is counted, an evicted one is not. The sum therefore
    // equals 2,000 only while the buffer has room for every push of this test.
    EXPECT_EQ(logs.recent_limit(Logs::kRecentCapacity).size() + logs.dropped(),
              static_cast<std::uint64_t>(kThreads * kEach));
    std::size_t live = 0;
    logging::LiveItem item;
    while (receiver.try_receive(item)) {
        ASSERT_TRUE(item.entry);
        ++live;
    }
    EXPECT_EQ(live, static_cast<std::size_t>(kThreads * kEach));
}

TEST(LogsLive, ASubscriberSeesOnlyLaterEntriesInOrder) {
    Logs logs{logging::Settings{}};
    for (std::uint64_t i = 1; i <= 3; ++i) logs.push(entry(i));
    auto receiver = logs.subscribe();
    logging::LiveItem item;
    EXPECT_FALSE(receiver.try_receive(item));
    for (std::uint64_t i = 4; i <= 6; ++i) logs.push(entry(i));
    for (std::uint64_t i = 4; i <= 6; ++i) {
        ASSERT_TRUE(receiver.try_receive(item));
        ASSERT_TRUE(item.entry);
        EXPECT_EQ(item.entry->id, i);
    }
    EXPECT_FALSE(receiver.try_receive(item));
}

TEST(LogsLive, ALaggingSubscriberLearnsHowManyItMissed) {
    Logs logs{logging::Settings{}};
    auto slow = logs.subscribe();
    for (std::uint64_t i = 1; i <= 5'000; ++i) logs.push(entry(i));
    logging::LiveItem item;
    ASSERT_TRUE(slow.try_receive(item));
    EXPECT_FALSE(item.entry);
    // The feed still holds the last 4,096 of 5,000 entries, so 904 are gone. The gap is reported
    // once, as an item without an entry, and reading then goes on at id 905.
    EXPECT_EQ(item.missed, 904u);
    for (std::uint64_t i = 905; i <= 5'000; ++i) {
        ASSERT_TRUE(slow.try_receive(item));
        ASSERT_TRUE(item.entry) << i;
        ASSERT_EQ(item.entry->id, i);
    }
    EXPECT_FALSE(slow.try_receive(item));
}

TEST(LogsLive, AWaitingSubscriberIsWokenByAPushFromAnotherThread) {
    Logs logs{logging::Settings{}};
    auto receiver = logs.subscribe();
    boost::asio::io_context io;
    std::uint64_t got = 0;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            auto item = co_await receiver.receive();
            got = item.entry ? item.entry->id : 0;
        },
        boost::asio::detached);
    // Lets the coroutine start and suspend in receive() while nothing has been pushed yet.
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(got, 0u);
    std::thread pusher([&logs] { logs.push(entry(77)); });
    pusher.join();
    // Clears a stopped state that the first run may have left; without it the second run could
    // return at once and never resume the coroutine.
    io.restart();
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(got, 77u);
}

TEST(LogsLive, EntriesPushedWithoutSubscribersAreNotKept) {
    Logs logs{logging::Settings{}};
    {
        auto gone = logs.subscribe();
    }
    logs.push(entry(1));
    auto receiver = logs.subscribe();
    logs.push(entry(2));
    logging::LiveItem item;
    ASSERT_TRUE(receiver.try_receive(item));
    EXPECT_EQ(item.entry->id, 2u);
    EXPECT_FALSE(receiver.try_receive(item));
}

TEST(LogsQueue, NothingIsQueuedOrCountedWhileEverySinkIsOff) {
    Logs logs{logging::Settings{}};
    for (std::uint64_t i = 0; i < 1'000; ++i) logs.push(entry(i));
    EXPECT_EQ(logs.queue_dropped(), 0u);
    EXPECT_FALSE(logs.try_take());
    EXPECT_EQ(logs.counters().sent + logs.counters().errors, 0u);
}

TEST(LogsQueue, FullQueueDropsAndCounts) {
    Logs logs{with_file_sink(true)};
    for (std::uint64_t i = 1; i <= Logs::kQueueCapacity; ++i) logs.push(entry(i));
    EXPECT_EQ(logs.queue_dropped(), 0u);
    logs.push(entry(9'999));
    EXPECT_EQ(logs.queue_dropped(), 1u);
    // First in, first out; a taken entry makes room for one more.
    auto first = logs.try_take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->id, 1u);
    logs.push(entry(10'000));
    EXPECT_EQ(logs.queue_dropped(), 1u);
    std::uint64_t last = 0;
    std::size_t taken = 0;
    // What is left is the first batch without entry 1, plus entry 10,000, which is kQueueCapacity
    // again. The refused 9,999 does not reappear.
    while (auto next = logs.try_take()) {
        last = next->id;
        ++taken;
    }
    EXPECT_EQ(taken, Logs::kQueueCapacity);
    EXPECT_EQ(last, 10'000u);
    // The buffer got every entry, dropped ones included.
    EXPECT_EQ(logs.recent_limit(Logs::kRecentCapacity).size(), Logs::kQueueCapacity + 2);
}

TEST(LogsQueue, ClosedQueueDropsEveryEntryButTheBufferKeepsFilling) {
    Logs logs{with_file_sink(true)};
    logs.close_queue();
    // The file sink is on, so an open queue would take these entries; a closed one counts each as
    // dropped.
    for (std::uint64_t i = 0; i < 3; ++i) logs.push(entry(i));
    EXPECT_EQ(logs.queue_dropped(), 3u);
    EXPECT_FALSE(logs.try_take());
    EXPECT_EQ(logs.recent_limit(10).size(), 3u);
}

TEST(LogsQueue, ConfigureTakesEffectOnTheNextPush) {
    Logs logs{logging::Settings{}};
    logs.push(entry(1));
    logs.configure(with_file_sink(true));
    EXPECT_TRUE(logs.settings()->file.enabled);
    logs.push(entry(2));
    auto queued = logs.try_take();
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->id, 2u);
    EXPECT_FALSE(logs.try_take());
    // With the sinks off again, entry 3 is passed over rather than refused, so queue_dropped()
    // stays at 0.
    logs.configure(logging::Settings{});
    logs.push(entry(3));
    EXPECT_FALSE(logs.try_take());
    EXPECT_EQ(logs.queue_dropped(), 0u);
}

}  // namespace
