/*
 * Tests the coroutine helpers that end an operation early, by deadline or by token, and the sleep
 * built on the same idea. Each result is compared with what the helper reports for finishing or
 * being cut short. Many tests then run the io_context to idle, which shows that the losing side,
 * whether timer or operation, was cancelled too and did not stay pending.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/cancellation.h"
#include "base/timeout.h"
#include "support/async.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<int> value_after(std::chrono::steady_clock::duration d, int v) {
    co_await base::sleep_for(d);
    co_return v;
}

// Given a token nobody cancels, this never finishes by itself, so only the timeout can end it.
asio::awaitable<int> value_when_cancelled(base::CancellationToken token, int v) {
    co_await token.cancelled();
    co_return v;
}

TEST(WithTimeout, ValueArrivesInTime) {
    asio::io_context io;
    auto r = test::run(io, base::with_timeout(std::chrono::hours(1), value_after(0ms, 7)));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::optional<int>(7));
    EXPECT_TRUE(test::run_to_idle(io)) << "the losing timer must be cancelled";
}

TEST(WithTimeout, SlowOperationIsCancelledAndYieldsNothing) {
    asio::io_context io;
    base::CancellationToken never;
    auto r = test::run(io, base::with_timeout(1ms, value_when_cancelled(never, 7)));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::nullopt);
    EXPECT_TRUE(test::run_to_idle(io)) << "the abandoned operation must not stay parked";
}

TEST(WithTimeout, VoidFormReportsWhetherTheOperationFinished) {
    asio::io_context io;
    base::CancellationToken done, never;
    done.cancel();
    // A void operation yields a bool, and test::run adds the optional around it. An empty optional
    // would mean the run gave no result, which differs from false.
    EXPECT_EQ(test::run(io, base::with_timeout(std::chrono::hours(1), done.cancelled())), std::optional<bool>(true));
    EXPECT_EQ(test::run(io, base::with_timeout(1ms, never.cancelled())), std::optional<bool>(false));
    EXPECT_TRUE(test::run_to_idle(io));
}

TEST(UnlessCancelled, TheTokenStopsTheOperation) {
    asio::io_context io;
    base::CancellationToken never, token, already;
    already.cancel();
    EXPECT_EQ(test::run(io, base::unless_cancelled(never, value_after(0ms, 2))), std::optional<std::optional<int>>(2));
    // The cancel is queued first and runs once test::run drives io, so it meets the hour-long
    // sleep there.
    asio::post(io, [token] { token.cancel(); });
    EXPECT_EQ(test::run(io, base::unless_cancelled(token, base::sleep_for(std::chrono::hours(1)))),
              std::optional<bool>(false));
    // The token is cancelled beforehand, so the value 3 is not delivered: the outer optional is
    // set and the inner one empty.
    EXPECT_EQ(test::run(io, base::unless_cancelled(already, value_after(0ms, 3))),
              std::optional<std::optional<int>>(std::optional<int>()));
    EXPECT_TRUE(test::run_to_idle(io));
}

TEST(SleepUnlessCancelled, ReportsWhetherTheWholeTimePassed) {
    asio::io_context io;
    base::CancellationToken never, already;
    already.cancel();
    EXPECT_EQ(test::run(io, base::sleep_unless_cancelled(1ms, never)), std::optional<bool>(true));
    EXPECT_EQ(test::run(io, base::sleep_unless_cancelled(std::chrono::hours(1), already)), std::optional<bool>(false));
    EXPECT_TRUE(test::run_to_idle(io)) << "nothing stays registered or parked";
}

TEST(SleepUnlessCancelled, CancelFromAnotherThreadEndsTheSleepAtOnce) {
    asio::io_context io;
    base::CancellationToken token;
    std::thread canceller([token] {
        std::this_thread::sleep_for(20ms);
        token.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = test::run(io, base::sleep_unless_cancelled(std::chrono::hours(1), token));
    canceller.join();
    EXPECT_EQ(r, std::optional<bool>(false));
    // Twenty seconds is far above the 20 ms before the cancel and far below the hour, so a slow
    // machine passes and a missed cancel does not.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(test::run_to_idle(io));
}

// The periodic loops tick many times over a process's life, some on a strand of the blocking pool;
// every tick must leave nothing behind, and a cancel racing the ticks must end the loop.
TEST(SleepUnlessCancelled, ManyTicksOnAPoolStrandThenACancel) {
    asio::thread_pool pool(4);
    base::CancellationToken token;
    std::atomic<int> ticks{0};
    std::atomic<int> ended{0};
    // State comes in as parameters, not captures, so the coroutine frames do not depend on the
    // closure. The two counters are references and must outlive the pool's work.
    auto loop = [](base::CancellationToken t, std::atomic<int>& n, std::atomic<int>& done) -> asio::awaitable<void> {
        while (co_await base::sleep_unless_cancelled(std::chrono::microseconds(50), t)) n.fetch_add(1);
        done.fetch_add(1);
    };
    for (int i = 0; i < 4; ++i) {
        asio::co_spawn(asio::make_strand(pool.get_executor()), loop(token, ticks, ended), asio::detached);
    }
    // The bound stops the polling below if ticks stall; the count check then fails. The 2000 ticks
    // are the sum over four loops, about 500 each if they share evenly.
    const auto bound = std::chrono::steady_clock::now() + test::kBound;
    while (ticks.load() < 2000 && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(1ms);
    token.cancel();
    // join() returns only when the pool has no work left, so by then the four loops have ended and
    // the counters are final.
    pool.join();
    EXPECT_GE(ticks.load(), 2000);
    EXPECT_EQ(ended.load(), 4);
}

}  // namespace
