/*
 * Exercises a counting semaphore whose waiters are coroutines and whose permits give themselves
 * back. Single-threaded cases drive an io_context by hand: waiters are spawned, polled until they
 * park, and then a release, timeout or close decides who moves. The count of available permits is
 * checked after such steps, since a lost or doubled permit shows there. The last cases move to
 * worker threads, for where a waiter resumes and for the capacity limit under load.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/semaphore.h"
#include "base/timeout.h"
#include "support/async.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::Semaphore;

// A waiter parked on the semaphore, observable from the test.
struct Waiter {
    explicit Waiter(std::size_t count = 1) : n(count) {}
    std::size_t n;
    bool done = false;
    std::optional<Semaphore::Permit> permit;
    std::string error;
};

// The coroutine shares ownership of the semaphore but only refers to the waiter and the order
// list, so both must outlive its last step. Nothing is acquired until the io_context runs.
void spawn_waiter(asio::io_context& io, const std::shared_ptr<Semaphore>& sem, Waiter& w,
                  std::vector<int>* order = nullptr, int tag = 0) {
    asio::co_spawn(
        io,
        [sem, &w, order, tag]() -> asio::awaitable<void> {
            auto r = co_await sem->acquire(w.n);
            if (r) {
                w.permit.emplace(std::move(*r));
                if (order) order->push_back(tag);
            } else {
                w.error = r.error().message();
            }
            // Set last, so a test that sees it finds either the permit or the error already
            // stored.
            w.done = true;
        },
        asio::detached);
}

TEST(Semaphore, PermitsReturnWhenReleasedMovedOrDestroyed) {
    auto sem = Semaphore::create(3);
    EXPECT_EQ(sem->capacity(), 3u);
    {
        auto a = sem->try_acquire(2);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->count(), 2u);
        EXPECT_EQ(sem->available(), 1u);
        EXPECT_FALSE(sem->try_acquire(2)) << "only one permit is left";

        Semaphore::Permit moved = std::move(*a);
        EXPECT_EQ(a->count(), 0u);
        EXPECT_FALSE(*a);
        a.reset();
        EXPECT_EQ(sem->available(), 1u) << "a moved-from permit holds nothing";

        auto b = sem->try_acquire(1);
        ASSERT_TRUE(b);
        b->release();
        b->release();  // twice is harmless
        EXPECT_EQ(sem->available(), 1u);

        // The new permit takes the last free one, leaving 0; the assignment then returns the old
        // 2, leaving 2. The one still held comes back at the end of the scope.
        moved = std::move(*sem->try_acquire(1));  // assignment gives back the 2 it held
        EXPECT_EQ(sem->available(), 2u);
    }
    EXPECT_EQ(sem->available(), 3u);
}

TEST(Semaphore, AcquireWithoutContentionCompletesAtOnce) {
    asio::io_context io;
    auto sem = Semaphore::create(2);
    auto r = test::run(io, sem->acquire(2));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->count(), 2u);
    EXPECT_EQ(sem->available(), 0u);
    // The permit lives inside the result, so dropping the result releases both.
    r.reset();
    EXPECT_EQ(sem->available(), 2u);
}

TEST(Semaphore, RequestLargerThanCapacityFailsAtOnce) {
    asio::io_context io;
    auto sem = Semaphore::create(2);
    auto r = test::run(io, sem->acquire(3));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ((*r).error().message(), "cannot acquire 3 permits from a semaphore of 2");
    EXPECT_FALSE(sem->try_acquire(3));
}

TEST(Semaphore, LargeWaiterAtTheHeadIsNotOvertaken) {
    asio::io_context io;
    auto sem = Semaphore::create(4);
    auto held = sem->try_acquire(3);
    ASSERT_TRUE(held);

    std::vector<int> order;
    Waiter big(4), small(1), tail(1);
    spawn_waiter(io, sem, big, &order, 1);
    spawn_waiter(io, sem, small, &order, 2);
    spawn_waiter(io, sem, tail, &order, 3);
    // Runs what is ready without blocking: the three coroutines start in spawn order and queue up
    // behind the held permits.
    io.poll();
    EXPECT_FALSE(big.done);
    EXPECT_FALSE(small.done) << "one permit is free, but the head of the queue needs four";
    EXPECT_FALSE(sem->try_acquire(1)) << "try_acquire may not bypass queued waiters";
    EXPECT_EQ(sem->available(), 1u);

    // Returning 3 makes all 4 free, just enough for the head, so the waiters behind it still find
    // none.
    held.reset();
    ASSERT_TRUE(test::run_until(io, [&] { return big.done; }));
    EXPECT_TRUE(big.permit);
    io.poll();
    EXPECT_FALSE(small.done);

    big.permit.reset();
    ASSERT_TRUE(test::run_until(io, [&] { return small.done && tail.done; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(sem->available(), 2u);
}

TEST(Semaphore, CancelledHeadWaiterLetsTheOthersMoveUp) {
    asio::io_context io;
    auto sem = Semaphore::create(2);
    auto held = sem->try_acquire(1);
    Waiter small(1);
    std::optional<bool> big_timed_out;
    asio::co_spawn(
        io,
        [&, sem]() -> asio::awaitable<void> {
            auto r = co_await base::with_timeout(1ms, sem->acquire(2));
            // An empty outer optional means the timeout won; a refusal by the semaphore would
            // arrive as a value holding an error.
            big_timed_out = !r.has_value();
        },
        asio::detached);
    spawn_waiter(io, sem, small);
    ASSERT_TRUE(test::run_until(io, [&] { return big_timed_out.has_value() && small.done; }));
    EXPECT_TRUE(*big_timed_out);
    EXPECT_TRUE(small.permit) << "the abandoned head must leave the queue";
    // One permit was held from the start and the small waiter has the other.
    EXPECT_EQ(sem->available(), 0u);
    small.permit.reset();
    held.reset();
    EXPECT_EQ(sem->available(), 2u);
    // Since try_acquire fails while anyone is queued, taking the full capacity also shows that the
    // queue is empty.
    EXPECT_TRUE(sem->try_acquire(2)) << "no ghost waiter may remain queued";
}

TEST(Semaphore, CloseWakesWaitersAndRefusesLaterAcquisitions) {
    asio::io_context io;
    auto sem = Semaphore::create(1);
    auto held = sem->try_acquire(1);
    Waiter a, b(1);
    spawn_waiter(io, sem, a);
    spawn_waiter(io, sem, b);
    io.poll();
    sem->close();
    EXPECT_TRUE(sem->is_closed());
    ASSERT_TRUE(test::run_until(io, [&] { return a.done && b.done; }));
    EXPECT_EQ(a.error, "semaphore closed");
    EXPECT_EQ(b.error, "semaphore closed");

    auto later = test::run(io, sem->acquire(1));
    ASSERT_TRUE(later && !*later);
    EXPECT_EQ(later->error().message(), "semaphore closed");

    ASSERT_TRUE(held && *held) << "held permits stay valid";
    // The permit still counts as available once returned, but a closed semaphore hands out none.
    held.reset();
    EXPECT_EQ(sem->available(), 1u);
    EXPECT_FALSE(sem->try_acquire(1));
}

TEST(Semaphore, WaiterDestroyedWithItsIoContextLeavesTheQueue) {
    auto sem = Semaphore::create(2);
    auto held = sem->try_acquire(1);
    {
        asio::io_context doomed;
        Waiter w(2);
        spawn_waiter(doomed, sem, w);
        // Gets the coroutine as far as its wait: it wants 2 and only 1 is free.
        doomed.poll();
        EXPECT_FALSE(w.done);
    }  // the suspended frame is destroyed here
    // Released only after the waiter's frame is gone, so an entry left in the queue would now be
    // served or block the request below.
    held.reset();
    EXPECT_EQ(sem->available(), 2u);
    EXPECT_TRUE(sem->try_acquire(2));
}

TEST(Semaphore, WaiterResumesOnItsOwnThread) {
    test::Worker worker;
    auto sem = Semaphore::create(1);
    auto held = sem->try_acquire(1);
    std::atomic<bool> started{false};
    std::thread::id resumed_on;
    asio::co_spawn(
        worker.io,
        [&, sem]() -> asio::awaitable<void> {
            started = true;
            auto permit = co_await sem->acquire(1);
            resumed_on = std::this_thread::get_id();
        },
        asio::detached);
    // The flag is set just before the acquire, so the release may come before or after the waiter
    // queues; either way it must continue on the worker. The wait is bounded at about 3 seconds.
    for (int i = 0; i < 3000 && !started; ++i) std::this_thread::sleep_for(1ms);
    held.reset();  // released on this thread
    ASSERT_TRUE(worker.drain());
    EXPECT_EQ(resumed_on, worker.thread_id());
    EXPECT_EQ(sem->available(), 1u);
}

TEST(Semaphore, StressAcrossWorkersNeverExceedsCapacity) {
    constexpr std::size_t kCapacity = 3;
    constexpr int kWorkers = 4, kTasksPerWorker = 25, kRounds = 20;
    auto sem = Semaphore::create(kCapacity);
    std::atomic<std::size_t> in_use{0};
    std::atomic<std::size_t> peak{0};
    std::atomic<int> finished{0};
    std::atomic<int> acquired{0};
    {
        std::vector<std::unique_ptr<test::Worker>> workers;
        for (int w = 0; w < kWorkers; ++w) workers.push_back(std::make_unique<test::Worker>());
        for (int w = 0; w < kWorkers; ++w) {
            for (int t = 0; t < kTasksPerWorker; ++t) {
                asio::co_spawn(
                    workers[w]->io,
                    [&, sem, t]() -> asio::awaitable<void> {
                        for (int round = 0; round < kRounds; ++round) {
                            // Alternates between 1 and 2 permits, with neighbouring tasks out of
                            // step, so small and large requests compete.
                            std::size_t n = 1 + (t + round) % 2;
                            std::optional<base::Result<Semaphore::Permit>> r;
                            if (round % 5 == 4) {
                                // Some waits are abandoned to mix cancellation into the traffic.
                                r = co_await base::with_timeout(0ms, sem->acquire(n));
                                // Two layers can fail: the outer optional is empty after a
                                // timeout, and the result checked below holds an error if the
                                // acquire was refused.
                                if (!r) continue;
                            } else {
                                r = co_await sem->acquire(n);
                            }
                            if (!*r) continue;
                            auto now = in_use += n;
                            auto seen = peak.load();
                            // Raises the peak to this reading. A failed exchange reloads the
                            // current peak, and the loop ends once that is no lower.
                            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                            }
                            ++acquired;
                            // Suspends while holding the permits, so that other tasks overlap with
                            // this one.
                            co_await base::sleep_for(0ms);
                            // Must come before the permit goes back at the end of the iteration;
                            // otherwise another task could add its share first and push the peak
                            // over the capacity.
                            in_use -= n;
                        }
                        ++finished;
                    },
                    asio::detached);
            }
        }
        // The tasks refer to the counters above, so each worker is drained before the results are
        // read.
        for (auto& w : workers) ASSERT_TRUE(w->drain());
    }
    EXPECT_EQ(finished, kWorkers * kTasksPerWorker);
    EXPECT_GT(acquired, 0);
    EXPECT_LE(peak, kCapacity);
    EXPECT_EQ(sem->available(), kCapacity);
}

}  // namespace
