/*
 * Tests deadlines that are enforced by a sweep shared by an `io_context`, instead of a timer for
 * each operation. A coroutine creates an `Entry` with its deadline, joins it to the sweep of its
 * executor, runs its operation under the entry's cancellation slot, leaves, and then asks whether
 * the deadline struck. The same slot also passes on the caller's cancellation, and the tests check
 * that the two causes can be told apart. The last tests cover lifetimes: entries that leave twice
 * or outlive their context, and contexts reusing an address.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/deadline_sweep.h"
#include "support/async.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Waits `d` on a timer: 1 when the wait ran out, 0 when it was cancelled.
asio::awaitable<int> wait(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    // With `as_tuple` a cancelled wait returns its error as a value instead of throwing, so it can
    // be turned into 0.
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ec ? 0 : 1;
}

// `value` is the result of `wait`, 1 or 0; it stays at -1 if no result was ever stored.
struct Watched {
    int value = -1;
    bool expired = false;
};

asio::awaitable<Watched> watch(Clock::time_point deadline, Clock::duration op) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    base::DeadlineSweep::Entry entry(deadline);
    // Passing the coroutine's cancellation state lets the entry pick up the caller's cancellation
    // as well as its own deadline.
    entry.join(executor, co_await asio::this_coro::cancellation_state);
    Watched out;
    out.value = co_await base::watched(executor, wait(op), entry);
    // Leaves first, so `expired` is read when the sweep no longer watches the entry.
    entry.leave();
    out.expired = entry.expired();
    co_return out;
}

TEST(DeadlineSweep, CancelsOnlyWhatOutlivesItsDeadline) {
    asio::io_context io;
    const auto start = Clock::now();
    auto late = test::run(io, watch(Clock::now() + 20ms, std::chrono::hours(1)));
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->expired);
    EXPECT_EQ(late->value, 0) << "the wait was cancelled";
    // A loose bound: it only has to tell a cancelled wait from one that ran its full hour, even on
    // a slow machine.
    EXPECT_LT(Clock::now() - start, 10s);

    // The reverse case: the operation ends after 1 ms, long before its deadline an hour away, so
    // the entry must leave unexpired.
    auto in_time = test::run(io, watch(Clock::now() + std::chrono::hours(1), 1ms));
    ASSERT_TRUE(in_time);
    EXPECT_FALSE(in_time->expired);
    EXPECT_EQ(in_time->value, 1);
    EXPECT_TRUE(test::run_to_idle(io)) << "once nothing is linked the ticks stop";
}

TEST(DeadlineSweep, TheCallersOwnCancellationReachesTheWatchedOperation) {
    asio::io_context io;
    asio::cancellation_signal outer;
    std::optional<Watched> got;
    asio::co_spawn(io, watch(Clock::now() + std::chrono::hours(1), std::chrono::hours(1)),
                   asio::bind_cancellation_slot(outer.slot(), [&](std::exception_ptr, Watched w) { got = w; }));
    // Gives the coroutine time to join and start waiting, so that the signal below hits an
    // operation already under way.
    io.run_for(20ms);
    ASSERT_FALSE(got);
    // Terminal is the type a spawned coroutine reacts to by default; the other types would be
    // filtered out.
    outer.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(test::run_to_idle(io));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value, 0) << "the wait was cancelled";
    EXPECT_FALSE(got->expired);
}

// The caller's own operations complete between the join and the watched wait (each completion
// clears the coroutine's slot, where the entry's handler was put): the caller's cancellation
// must still reach the wait, and be told apart from the deadline.
asio::awaitable<std::pair<bool, bool>> wait_after_own_operations() {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    base::DeadlineSweep::Entry entry(Clock::now() + 1h);
    entry.join(executor, co_await asio::this_coro::cancellation_state);
    // Two completed operations, each of which resets the coroutine's own slot before the timer
    // wait begins.
    co_await asio::post(executor, asio::use_awaitable);
    co_await asio::post(executor, asio::use_awaitable);
    asio::steady_timer timer(executor, 1h);
    // Binds the wait to the entry's slot explicitly, so it does not depend on the coroutine's
    // slot.
    auto [ec] =
        co_await timer.async_wait(asio::bind_cancellation_slot(entry.slot(), asio::as_tuple(asio::use_awaitable)));
    entry.leave();
    co_return std::pair{ec == asio::error::operation_aborted, entry.caller_cancelled() && !entry.expired()};
}

TEST(DeadlineSweep, TheCallersCancellationOutlivesTheCallersOtherOperations) {
    asio::io_context io;
    asio::cancellation_signal outer;
    std::optional<std::pair<bool, bool>> got;
    asio::co_spawn(
        io, wait_after_own_operations(),
        asio::bind_cancellation_slot(outer.slot(), [&](std::exception_ptr, std::pair<bool, bool> r) { got = r; }));
    io.run_for(20ms);
    ASSERT_FALSE(got);
    outer.emit(asio::cancellation_type::terminal);
    // Ends early once the work is done; the limit only keeps a missed cancellation from blocking
    // for the timer's full hour.
    io.run_for(5s);
    ASSERT_TRUE(got) << "the wait outlived its caller's cancellation";
    EXPECT_TRUE(got->first);
    EXPECT_TRUE(got->second) << "counted as the caller's cancellation, not the deadline";
}

// Two waits bound straight to the entry's slot, without a coroutine of their own: the first is
// cancelled at the deadline, the second begins after that and must be cancelled too.
asio::awaitable<std::pair<bool, bool>> two_bound_waits(Clock::time_point deadline) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    base::DeadlineSweep::Entry entry(deadline);
    // Joined without a cancellation state, so here the deadline is the only thing that can cancel
    // the waits.
    entry.join(executor);
    asio::steady_timer timer(executor, 1h);
    auto [first] =
        co_await timer.async_wait(asio::bind_cancellation_slot(entry.slot(), asio::as_tuple(asio::use_awaitable)));
    // Sets the timer an hour ahead again, so the second wait cannot end by itself and an abort can
    // only come from the expired entry.
    timer.expires_after(1h);
    auto [second] =
        co_await timer.async_wait(asio::bind_cancellation_slot(entry.slot(), asio::as_tuple(asio::use_awaitable)));
    entry.leave();
    co_return std::pair{first == asio::error::operation_aborted, second == asio::error::operation_aborted};
}

TEST(DeadlineSweep, AnExpiredEntryCancelsEveryWaitItWatchesUntilItLeaves) {
    asio::io_context io;
    std::optional<std::pair<bool, bool>> got;
    asio::co_spawn(io, two_bound_waits(Clock::now() + 20ms),
                   [&](std::exception_ptr, std::pair<bool, bool> r) { got = r; });
    io.run_for(5s);
    ASSERT_TRUE(got) << "a wait begun after the deadline was left waiting";
    EXPECT_TRUE(got->first);
    EXPECT_TRUE(got->second);
}

TEST(DeadlineSweep, EntriesLeaveInAnyOrderAndTheContextMayGoFirst) {
    // Held by pointer so that the context can be destroyed while the entries are still in scope.
    auto io = std::make_unique<asio::io_context>();
    base::DeadlineSweep::Entry a(Clock::now() + 1h), b(Clock::now() + 1h), c(Clock::now() + 1h);
    a.join(io->get_executor());
    b.join(io->get_executor());
    c.join(io->get_executor());
    // `b` joined between the other two, so it has a neighbour on both sides. The repeated call
    // must change nothing.
    b.leave();
    b.leave();
    a.leave();
    EXPECT_FALSE(a.expired() || b.expired() || c.expired());
    // `c` is still linked when its context ends; leaving afterwards is harmless.
    io.reset();
    c.leave();
}

// Contexts come and go at the same address: each one's own sweep is found, never the sweep of
// the one that ended there before it.
TEST(DeadlineSweep, EachContextFindsItsOwnSweepWhereAnEndedOneLived) {
    // Raw storage with the right alignment lets every round build its context at the same address.
    // A lookup that remembered a sweep by address alone would return the one from the round
    // before.
    alignas(asio::io_context) unsigned char storage[sizeof(asio::io_context)];
    for (int round = 0; round < 3; ++round) {
        auto* io = new (storage) asio::io_context;
        base::DeadlineSweep& found = base::DeadlineSweep::of(io->get_executor());
        // Compares the lookup with the service registered in this very context, and then checks
        // that a second lookup gives the same sweep.
        EXPECT_EQ(&found, &asio::use_service<base::DeadlineSweep>(*io));
        EXPECT_EQ(&base::DeadlineSweep::of(io->get_executor()), &found);
        {
            // Goes out of scope without calling `leave`, so its destructor has to unlink it while
            // the context still exists.
            base::DeadlineSweep::Entry entry(Clock::now() + 1h);
            entry.join(io->get_executor());
        }
        // Placement new needs an explicit destructor call, and it must come before the storage is
        // used again.
        io->~io_context();
    }
}

}  // namespace
