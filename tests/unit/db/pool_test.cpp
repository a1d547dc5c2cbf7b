// The connection pool under the store: its bound, its timeout, arrival order and closing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "db/internal/pool.h"
#include "store_fixture.h"

namespace {

using db::internal::ConnectionPool;
using db::internal::PoolSettings;
using namespace std::chrono_literals;

// Each test declares its TempDir before the pool, so the directory is destroyed last and the
// database file outlives the pool that uses it.
std::shared_ptr<ConnectionPool> make_pool(const db_test::TempDir& dir, PoolSettings settings) {
    auto pool = ConnectionPool::create((dir.path() / "pool.sqlite3").string(), settings);
    EXPECT_TRUE(pool) << pool.error().joined();
    return *pool;
}

TEST(ConnectionPool, WaitsForAFreeConnectionAndTimesOut) {
    db_test::TempDir dir;
    auto pool = make_pool(dir, {.max_connections = 2, .acquire_timeout = 100ms});
    auto first = pool->acquire();
    auto second = pool->acquire();
    ASSERT_TRUE(first && second);
    // Both connections are leased, so this call waits out the 100 ms and returns an error instead
    // of opening a third.
    auto third = pool->acquire();
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().message(), "timed out waiting for a free database connection");
    {
        // Moving the lease into a block-local variable gives the connection back at the closing
        // brace, while the test is still running.
        auto released = std::move(*first);
    }
    EXPECT_TRUE(pool->acquire());
}

TEST(ConnectionPool, WaitersAreServedInArrivalOrder) {
    db_test::TempDir dir;
    auto pool = make_pool(dir, {.max_connections = 1, .acquire_timeout = 10s});
    auto held = pool->acquire();
    ASSERT_TRUE(held);
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value because the loop changes it while earlier threads still
        // wait.
        waiters.emplace_back([&, i] {
            auto lease = pool->acquire();
            ASSERT_TRUE(lease);
            // The lease is held until the lambda ends, after the push. With one connection, the
            // next waiter cannot record its number before this one has, so the vector shows the
            // order of service.
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
        std::this_thread::sleep_for(50ms);  // let waiter i queue before i + 1
    }
    {
        auto released = std::move(*held);
    }
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ConnectionPool, CloseWakesWaitersAndWaitsForLeases) {
    db_test::TempDir dir;
    auto pool = make_pool(dir, {.max_connections = 1, .acquire_timeout = 10s});
    auto held = pool->acquire();
    ASSERT_TRUE(held);
    std::thread waiter([&] {
        auto lease = pool->acquire();
        ASSERT_FALSE(lease);
        EXPECT_EQ(lease.error().message(), "database connection pool is closed");
    });
    std::this_thread::sleep_for(50ms);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        pool->close();
        closed = true;
    });
    waiter.join();  // woken by close, not by the 10 s timeout
    // The lease is still held here, so close() must have woken the waiter but not yet returned.
    EXPECT_FALSE(closed);
    {
        auto released = std::move(*held);
    }
    closer.join();
    EXPECT_TRUE(closed);
    EXPECT_FALSE(pool->acquire());
}

// A TEMP table lives only on the connection that created it, so it shows whether a lease got
// the same connection back.
bool same_connection_after_release(ConnectionPool& pool) {
    {
        // The inner scope must end before the next acquire, as a pool of one connection would
        // otherwise have none to give.
        auto lease = pool.acquire();
        EXPECT_TRUE(lease && (*lease)->exec("CREATE TEMP TABLE marker(x)"));
    }
    auto lease = pool.acquire();
    EXPECT_TRUE(lease);
    // On a new connection the marker table does not exist and the SELECT fails, so the success of
    // exec is the answer.
    const bool same = bool((*lease)->exec("SELECT * FROM marker"));
    (void)(*lease)->exec("DROP TABLE IF EXISTS temp.marker");
    return same;
}

TEST(ConnectionPool, IdleConnectionsAreReusedUntilTheyExpire) {
    db_test::TempDir dir;
    auto reused = make_pool(dir, {.max_connections = 1});
    EXPECT_TRUE(same_connection_after_release(*reused));
    // With a limit of 0 ms the returned connection has already expired at the next acquire, so a
    // new one replaces it.
    auto idle_expired = make_pool(dir, {.max_connections = 1, .idle_timeout = 0ms});
    EXPECT_FALSE(same_connection_after_release(*idle_expired));
    auto life_expired = make_pool(dir, {.max_connections = 1, .max_lifetime = 0ms});
    EXPECT_FALSE(same_connection_after_release(*life_expired));
}

}  // namespace
