// The process-wide in-flight limit: exact capacity from any thread, never more out than the
// capacity under concurrent use, and permits given back on one thread usable on another.

#include "proxy/inflight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace {

// Takes permits on a thread of its own until refused; answers how many it got.
std::size_t take_all_on_another_thread(proxy::InflightLimit& limit) {
    std::size_t taken = 0;
    std::thread([&] {
        while (limit.try_acquire()) ++taken;
    }).join();
    return taken;
}

TEST(InflightLimit, GivesExactlyItsCapacityWhereverPermitsWereGivenBack) {
    for (const std::size_t capacity : {1u, 3u, 64u, 1000u, 5000u}) {
        proxy::InflightLimit limit(capacity);
        EXPECT_EQ(limit.available(), capacity);
        std::size_t taken = 0;
        while (limit.try_acquire()) ++taken;
        EXPECT_EQ(taken, capacity);
        EXPECT_EQ(limit.available(), 0u);
        // Given back here, the permits gather on this thread's share ...
        for (std::size_t i = 0; i < taken; ++i) limit.release();
        EXPECT_EQ(limit.available(), capacity);
        // ... and another thread still gets every one of them, and then no more.
        EXPECT_EQ(take_all_on_another_thread(limit), capacity) << capacity;
        EXPECT_FALSE(limit.try_acquire());
        for (std::size_t i = 0; i < capacity; ++i) limit.release();
        EXPECT_EQ(limit.available(), capacity);
    }
}

TEST(InflightLimit, NeverMoreOutThanTheCapacityUnderConcurrentUse) {
    for (const std::size_t capacity : {1u, 8u, 200u}) {
        proxy::InflightLimit limit(capacity);
        std::atomic<std::size_t> out{0};
        std::atomic<std::size_t> most{0};
        std::atomic<std::size_t> admitted{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                std::vector<int> held;
                for (int i = 0; i < 20'000; ++i) {
                    // Hold up to three at a time, so that permits pile up on some threads' shares.
                    if (held.size() < 3 && limit.try_acquire()) {
                        const std::size_t now = out.fetch_add(1) + 1;
                        std::size_t seen = most.load();
                        while (now > seen && !most.compare_exchange_weak(seen, now)) {
                        }
                        admitted.fetch_add(1);
                        held.push_back(i);
                    } else if (!held.empty()) {
                        held.pop_back();
                        out.fetch_sub(1);
                        limit.release();
                    }
                }
                for (std::size_t k = 0; k < held.size(); ++k) {
                    out.fetch_sub(1);
                    limit.release();
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_LE(most.load(), capacity);
        EXPECT_GT(admitted.load(), 0u);
        EXPECT_EQ(limit.available(), capacity);
        std::size_t taken = 0;
        while (limit.try_acquire()) ++taken;
        EXPECT_EQ(taken, capacity) << "no permit is lost in the moves between shares and pool";
    }
}

TEST(InflightLimit, ClosedGivesNothingAndTakesBackWhatIsOut) {
    proxy::InflightLimit limit(4);
    ASSERT_TRUE(limit.try_acquire());
    limit.close();
    EXPECT_FALSE(limit.try_acquire());
    EXPECT_EQ(limit.available(), 0u);
    limit.release();
    EXPECT_FALSE(limit.try_acquire());
    EXPECT_EQ(limit.capacity(), 4u);
}

}  // namespace
