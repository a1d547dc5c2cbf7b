/*
 * Tests how threads are dealt shards: a thread has either an index of its own or the common one,
 * and an ended thread's index can be dealt again. The helper keeps a group of threads alive
 * together and returns their shards, which the tests search for double owners and count.
 */
#include "base/thread_shard.h"

#include <algorithm>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The shards of `count` threads that all run at once.
std::vector<base::ThreadShard> shards_of_threads_running_together(int count) {
    std::vector<base::ThreadShard> shards(static_cast<std::size_t>(count));
    // No thread may end before all have asked; otherwise a returned shard could be dealt twice and
    // look shared.
    std::latch all_assigned(count);
    std::vector<std::thread> threads;
    for (int t = 0; t < count; ++t) {
        threads.emplace_back([&, t] {
            // Each thread writes only its own element of a vector that never grows, so no lock is
            // needed.
            shards[static_cast<std::size_t>(t)] = base::thread_shard();
            all_assigned.arrive_and_wait();
            // Asked again, a thread keeps its shard.
            const base::ThreadShard again = base::thread_shard();
            EXPECT_EQ(again.index, shards[static_cast<std::size_t>(t)].index);
            EXPECT_EQ(again.exclusive, shards[static_cast<std::size_t>(t)].exclusive);
        });
    }
    for (auto& thread : threads) thread.join();
    return shards;
}

TEST(ThreadShard, OwnShardsAreNeverSharedAndTheRestShareTheCommonOne) {
    const int count = static_cast<int>(base::kShards) + 5;
    const auto shards = shards_of_threads_running_together(count);
    std::set<std::size_t> owned;
    for (const auto& shard : shards) {
        ASSERT_LT(shard.index, base::kShards);
        if (shard.exclusive) {
            EXPECT_NE(shard.index, base::kCommonShard);
            EXPECT_TRUE(owned.insert(shard.index).second) << "shard " << shard.index << " has two owners";
        } else {
            EXPECT_EQ(shard.index, base::kCommonShard);
        }
    }
    // Only the shards other threads of this process (the test's own) hold are missing.
    EXPECT_LE(owned.size(), base::kShards - 1);
    // With the common shard set aside, kShards - 1 can be owned; this leaves room for two held
    // elsewhere.
    EXPECT_GE(owned.size(), base::kShards - 3);
}

TEST(ThreadShard, AnEndedThreadsShardGoesToTheNextThread) {
    const auto first = shards_of_threads_running_together(static_cast<int>(base::kShards));
    // The first group is already joined, so its shards must be available again.
    const auto second = shards_of_threads_running_together(static_cast<int>(base::kShards));
    const auto owners = [](const std::vector<base::ThreadShard>& shards) {
        return std::count_if(shards.begin(), shards.end(), [](const auto& s) { return s.exclusive; });
    };
    EXPECT_GE(owners(first), static_cast<long>(base::kShards) - 3);
    EXPECT_EQ(owners(second), owners(first));
}

}  // namespace
