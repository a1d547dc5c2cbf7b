/*
 * Checks a notification cell that coroutines wait on until it is notified, a deadline passes or
 * they are cancelled. The wait yields true for a notification and false for the other two, and a
 * notification stays set for later waiters. The tests use waiting() both to know that the
 * coroutines are registered before they act and to see that no registration is left behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/broadcast.h"
#include "support/async.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Broadcast, WakesEveryWaiterOnce) {
    asio::io_context io;
    auto cell = base::Broadcast::create();
    int woken = 0;
    for (int i = 0; i < 50; ++i) {
        asio::co_spawn(
            io,
            [cell, &woken]() -> asio::awaitable<void> {
                // The deadline lies far beyond the expected run, so a true result comes from
                // notify() and not from timing.
                if (co_await cell->wait_until(Clock::now() + 30s)) ++woken;
            },
            asio::detached);
    }
    // Notifying before all 50 are registered would let late ones be answered by the already
    // notified cell, and waking would go partly untested.
    ASSERT_TRUE(test::run_until(io, [&] { return cell->waiting() == 50; }));
    cell->notify();
    ASSERT_TRUE(test::run_until(io, [&] { return woken == 50; }));
    EXPECT_EQ(cell->waiting(), 0u);
}

TEST(Broadcast, AnsweringAtOnceWhenAlreadyNotified) {
    asio::io_context io;
    auto cell = base::Broadcast::create();
    cell->notify();
    EXPECT_EQ(test::run(io, cell->wait_until(Clock::now() + 30s)), true);
}

TEST(Broadcast, EndsAtTheDeadline) {
    asio::io_context io;
    auto cell = base::Broadcast::create();
    // Taken before the wait begins, so the measured time cannot come out shorter than the wait
    // itself.
    const auto start = Clock::now();
    EXPECT_EQ(test::run(io, cell->wait_until(start + 50ms)), false);
    EXPECT_GE(Clock::now() - start, 50ms);
    EXPECT_EQ(cell->waiting(), 0u);
}

TEST(Broadcast, EndsWhenTheWaiterIsCancelled) {
    asio::io_context io;
    auto cell = base::Broadcast::create();
    asio::cancellation_signal signal;
    // Stays empty until the coroutine finishes, which keeps "still waiting" apart from a wait that
    // ended with false.
    std::optional<bool> result;
    asio::co_spawn(
        io, [cell, &result]() -> asio::awaitable<void> { result = co_await cell->wait_until(Clock::now() + 30s); },
        asio::bind_cancellation_slot(signal.slot(), asio::detached));
    ASSERT_TRUE(test::run_until(io, [&] { return cell->waiting() == 1; }));
    signal.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(test::run_until(io, [&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_EQ(cell->waiting(), 0u);
}

TEST(Broadcast, AWaiterWhoseLoopIsDestroyedLeavesNoRegistration) {
    auto cell = base::Broadcast::create();
    {
        // The loop lives in an inner scope so that it is destroyed while the coroutine is
        // suspended; the cell outside survives it.
        asio::io_context io;
        asio::co_spawn(
            io, [cell]() -> asio::awaitable<void> { co_await cell->wait_until(Clock::now() + 30s); }, asio::detached);
        ASSERT_TRUE(test::run_until(io, [&] { return cell->waiting() == 1; }));
    }
    // The frame died unresumed with its loop; a notify must not post to that loop's executor.
    EXPECT_EQ(cell->waiting(), 0u);
    cell->notify();
    EXPECT_TRUE(cell->notified());
}

TEST(Broadcast, WakesWaitersOnOtherThreads) {
    auto cell = base::Broadcast::create();
    constexpr int kThreads = 4;
    // Atomic because coroutines on four different threads add to it; the single-loop test above
    // needs only an int.
    std::atomic<int> woken{0};
    // Held by pointer because an io_context cannot be moved, and the coroutines need its address
    // to stay the same while the vector grows.
    std::vector<std::unique_ptr<asio::io_context>> ios;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        ios.push_back(std::make_unique<asio::io_context>());
        for (int i = 0; i < 25; ++i) {
            asio::co_spawn(
                *ios.back(),
                [cell, &woken]() -> asio::awaitable<void> {
                    if (co_await cell->wait_until(Clock::now() + 30s)) woken.fetch_add(1);
                },
                asio::detached);
        }
    }
    // Each loop returns early once its 25 coroutines have ended; the 30s only bound a hang. The
    // capture binds the io_context itself, not the loop variable.
    for (auto& io : ios) threads.emplace_back([&io = *io] { io.run_for(std::chrono::seconds(30)); });
    // Running out of time here does not leave the test: notify() and the joins must still run,
    // since destroying a joinable thread ends the program.
    const auto deadline = Clock::now() + 10s;
    while (cell->waiting() < kThreads * 25 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    cell->notify();
    for (auto& t : threads) t.join();
    EXPECT_EQ(woken.load(), kThreads * 25);
}

}  // namespace
