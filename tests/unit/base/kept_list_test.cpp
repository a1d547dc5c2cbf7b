/*
 * Checks base::KeptList, a bounded per-thread stock of reusable items, and trim_kept_lists, which
 * frees the items that lay unused for a whole period. The tests pass in their own time points, so
 * periods of one second go by without waiting. A live-object counter shows when items are really
 * destroyed and not just moved.
 */
#include "base/kept_list.h"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace {

using base::KeptList;
using base::trim_kept_lists;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Items that count how many of them are alive.
struct Counted {
    explicit Counted(int& alive) : alive(alive) { ++alive; }
    ~Counted() { --alive; }
    // A reference, so the counter has to outlive the items; the tests declare it before the list,
    // which is then destroyed first.
    int& alive;
};
using Item = std::unique_ptr<Counted>;

// Every case runs on a thread of its own: the lists and the last trim time are per thread.
template <typename F>
void on_fresh_thread(F f) {
    // Joining at once keeps locals captured by reference alive while the thread runs.
    std::thread(f).join();
}

void give_new(KeptList<Item>& list, int& alive, int n) {
    for (int i = 0; i < n; ++i) {
        auto item = std::make_unique<Counted>(alive);
        ASSERT_TRUE(list.give(item));
    }
}

TEST(KeptList, KeepsUpToItsBoundAndLeavesTheRestWithTheCaller) {
    on_fresh_thread([] {
        int alive = 0;
        KeptList<Item> list(2);
        give_new(list, alive, 2);
        auto extra = std::make_unique<Counted>(alive);
        EXPECT_FALSE(list.give(extra));
        // A refused give must leave the pointer in the caller's hands, so extra can be offered
        // again once take has made room. The final count of 3 is one item in taken and two in the
        // list.
        ASSERT_NE(extra, nullptr);
        EXPECT_EQ(list.size(), 2u);
        auto taken = list.take();
        EXPECT_EQ(list.size(), 1u);
        EXPECT_TRUE(list.give(extra));
        EXPECT_EQ(alive, 3);
    });
}

TEST(KeptList, WhatABurstLeftIsFreedOnceAWholePeriodPassesWithoutUse) {
    on_fresh_thread([] {
        int alive = 0;
        KeptList<Item> list(64);
        const auto t0 = Clock::now();
        trim_kept_lists(t0);
        give_new(list, alive, 40);  // the burst ends: its connections give their items back
        trim_kept_lists(t0 + seconds(1));
        EXPECT_EQ(alive, 40) << "items given during the period stay for the next one";
        trim_kept_lists(t0 + seconds(2));
        EXPECT_EQ(alive, 0);
        EXPECT_TRUE(list.empty());
    });
}

TEST(KeptList, ItemsInSteadyUseStayAndOnlyTheUnusedOnesGo) {
    on_fresh_thread([] {
        int alive = 0;
        KeptList<Item> list(64);
        give_new(list, alive, 10);
        auto t = Clock::now();
        trim_kept_lists(t);
        // Taking three of 10 leaves 7 untouched, and the first trim in the loop frees those 7.
        // Later periods take out the remaining 3 together, so none of them was idle throughout and
        // 3 stay.
        for (int period = 0; period < 3; ++period) {
            // Three items at once are in use at the busiest moment of every period.
            Item a = list.take(), b = list.take(), c = list.take();
            list.give(a);
            list.give(b);
            list.give(c);
            t += seconds(1);
            trim_kept_lists(t);
        }
        EXPECT_EQ(list.size(), 3u);
        EXPECT_EQ(alive, 3);
    });
}

TEST(KeptList, TrimsAtMostOnceAPeriodHoweverManyCallersTick) {
    on_fresh_thread([] {
        int alive = 0;
        KeptList<Item> list(8);
        const auto t0 = Clock::now();
        trim_kept_lists(t0);
        give_new(list, alive, 4);
        trim_kept_lists(t0 + seconds(1));
        // Half a second after the last trim, so this call does nothing. If it counted as a period,
        // the 4 items, idle since then, would be freed.
        trim_kept_lists(t0 + seconds(1) + std::chrono::milliseconds(500));  // another sweeper, same period
        EXPECT_EQ(alive, 4);
        trim_kept_lists(t0 + seconds(2));
        EXPECT_EQ(alive, 0);
    });
}

TEST(KeptList, AThreadTrimsOnlyItsOwnListsAndAGoneListIsNoLongerTrimmed) {
    int alive_here = 0;
    on_fresh_thread([&] {
        KeptList<Item> mine(8);
        {
            KeptList<Item> gone(8);
            // These 2 items die with their list. The later trims on this thread must no longer
            // reach it.
            give_new(gone, alive_here, 2);
        }
        EXPECT_EQ(alive_here, 0);
        give_new(mine, alive_here, 3);
        int alive_there = 0;
        on_fresh_thread([&] {
            KeptList<Item> theirs(8);
            give_new(theirs, alive_there, 5);
            const auto t0 = Clock::now();
            trim_kept_lists(t0);
            trim_kept_lists(t0 + seconds(1));
            trim_kept_lists(t0 + seconds(2));
            EXPECT_EQ(alive_there, 0);
        });
        EXPECT_EQ(alive_here, 3) << "another thread's trims leave this thread's lists alone";
        const auto t0 = Clock::now();
        trim_kept_lists(t0);
        trim_kept_lists(t0 + seconds(1));
        EXPECT_EQ(alive_here, 0);
    });
}

}  // namespace
