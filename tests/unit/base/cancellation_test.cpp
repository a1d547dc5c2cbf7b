/*
 * Checks how cancellation spreads through a tree of tokens and how it reaches the two kinds of
 * listener: coroutines awaiting `cancelled()` and callbacks held by an `on_cancel` registration.
 * Copies of a token share one state, while a child has its own state linked to its parent. The
 * coroutine tests step an `io_context` by hand or use a worker thread, so that a cancel can land
 * before, during or after a wait. The registration tests cover lifetime: a callback runs at most
 * once, and not at all once its registration is gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/cancellation.h"
#include "base/timeout.h"
#include "support/async.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::CancellationToken;

TEST(CancellationToken, ChildrenFollowTheirParentButNotTheOtherWay) {
    CancellationToken root;
    auto child = root.child();
    // Two levels below the root, so cancelling `child` has to travel down the whole subtree, not
    // just act on one token.
    auto grandchild = child.child();
    auto sibling = root.child();

    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_FALSE(root.is_cancelled());
    EXPECT_FALSE(sibling.is_cancelled());

    root.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
    // This child is made after the cancel, so no later signal would reach it; it has to take over
    // the parent's state when it is created.
    EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationToken, CopiesShareOneState) {
    CancellationToken a;
    CancellationToken b = a;
    b.cancel();
    EXPECT_TRUE(a.is_cancelled());
    a.cancel();  // a second cancel is harmless
}

TEST(CancellationToken, ChildOutlivesDroppedParentHandles) {
    std::optional<CancellationToken> root(std::in_place);
    auto child = root->child();
    // A second handle to the root's state. It keeps that state alive across the reset, and the
    // child must still be linked to it.
    auto keep = *root;
    root.reset();
    keep.cancel();
    EXPECT_TRUE(child.is_cancelled());
}

TEST(CancellationToken, CancelledBeforeWaitingCompletesAtOnce) {
    asio::io_context io;
    CancellationToken token;
    // No other task exists to wake the waiter, so the wait has to complete from the state already
    // set.
    token.cancel();
    EXPECT_TRUE(test::run(io, token.cancelled()));
}

TEST(CancellationToken, WaiterWakesWhenCancelledFromAnotherTask) {
    asio::io_context io;
    CancellationToken token;
    bool woke = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await token.cancelled();
            woke = true;
        },
        asio::detached);
    // Runs the coroutine up to its suspension without blocking, so the check below sees a waiter
    // that is parked, not one that has yet to start.
    io.poll();
    EXPECT_FALSE(woke);
    asio::post(io, [&] { token.cancel(); });
    EXPECT_TRUE(test::run_to_idle(io));
    EXPECT_TRUE(woke);
}

TEST(CancellationToken, WaiterResumesOnItsOwnThreadWhenAnotherThreadCancels) {
    test::Worker worker;
    CancellationToken token;
    std::atomic<bool> waiting{false};
    std::thread::id resumed_on;
    asio::co_spawn(
        worker.io,
        [&]() -> asio::awaitable<void> {
            // Set before the wait begins, so the cancel may arrive just before or just after the
            // waiter is registered. Both orders must resume on the worker.
            waiting = true;
            // The child is a temporary that lives in the coroutine frame until the wait ends, so
            // the cancel has to pass from the parent to a child that has no named handle.
            co_await token.child().cancelled();
            resumed_on = std::this_thread::get_id();
        },
        asio::detached);
    // Bounded polling: after 3000 sleeps of 1 ms the test moves on rather than hanging on a stuck
    // worker.
    for (int i = 0; i < 3000 && !waiting; ++i) std::this_thread::sleep_for(1ms);
    token.cancel();
    // `resumed_on` is not atomic, so it is read only after the worker has drained.
    ASSERT_TRUE(worker.drain());
    EXPECT_EQ(resumed_on, worker.thread_id());
}

TEST(CancellationToken, WaitAbandonedByARaceLeavesNothingBehind) {
    asio::io_context io;
    CancellationToken token;
    // Nobody cancels the token before this returns, so the time limit alone can end the wait, and
    // the race reports false.
    auto result = test::run(io, base::with_timeout(1ms, token.cancelled()));
    EXPECT_EQ(result, std::optional<bool>(false));
    // Nothing may stay parked on the io_context, and a later cancel must not touch the dead frame.
    EXPECT_TRUE(test::run_to_idle(io));
    token.cancel();
    EXPECT_TRUE(test::run_to_idle(io));
}

TEST(CancellationToken, RacesBetweenCancelAndAbandonAreSafe) {
    // Each round: a waiter on a worker thread races the token against an immediate timer while
    // the main thread cancels. Whichever side wins, nothing may leak or resume a dead frame
    // (the sanitizers watch for both).
    test::Worker worker;
    constexpr int kRounds = 300;
    std::atomic<int> finished{0};
    std::vector<CancellationToken> tokens(kRounds);
    for (int i = 0; i < kRounds; ++i) {
        // The closure takes its own copy of the round's token but refers to the shared counter.
        asio::co_spawn(
            worker.io,
            [&, token = tokens[i]]() -> asio::awaitable<void> {
                co_await base::with_timeout(0ms, token.cancelled());
                ++finished;
            },
            asio::detached);
    }
    // Cancelling starts after the last spawn, so early rounds may already have timed out while
    // late ones are still starting or waiting.
    for (auto& token : tokens) token.cancel();
    ASSERT_TRUE(worker.drain());
    // A round counts once whichever side won, so a lost wakeup would show as a total below 300.
    EXPECT_EQ(finished, kRounds);
}

TEST(CancellationToken, DroppedRegistrationNeverRuns) {
    CancellationToken token;
    int kept = 0, dropped = 0, moved = 0;
    auto keep = token.on_cancel([&] { ++kept; });
    {
        auto drop = token.on_cancel([&] { ++dropped; });
    }
    auto original = token.on_cancel([&] { ++moved; });
    // The move hands the callback over to `target`. The count of 1 shows that it was neither lost
    // with `original` nor registered twice.
    auto target = std::move(original);
    auto replaced = token.on_cancel([&] { ++dropped; });
    replaced = token.on_cancel([&] { ++kept; });  // assigning drops the old callback
    token.cancel();
    // Repeated to show that callbacks do not run again: `kept` stays at 2, one from `keep` and one
    // from the callback assigned to `replaced`.
    token.cancel();
    EXPECT_EQ(kept, 2);
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(dropped, 0);
}

TEST(CancellationToken, DroppedCallbackMayHoldTheLastHandleOfAChild) {
    // Dropping the registration destroys the callback, and with it the child, whose link to the
    // parent is dropped in turn: on the same parent, from inside the first drop.
    CancellationToken parent;
    auto registration = [&] {
        auto child = parent.child();
        // The closure copies the handle and the local one dies on return, so the registered
        // callback then holds the last handle of the child.
        return parent.on_cancel([child] { child.cancel(); });
    }();
    registration = {};
    int runs = 0;
    // Registers again after the nested drop, to show that the parent's bookkeeping still works.
    auto later = parent.on_cancel([&] { ++runs; });
    parent.cancel();
    EXPECT_EQ(runs, 1);
}

TEST(CancellationToken, RegisteringOnACancelledTokenRunsAtOnce) {
    CancellationToken token;
    token.cancel();
    int runs = 0;
    // The cancel is already past, so `on_cancel` has to run the callback itself; the count is
    // checked with no further cancel.
    auto registration = token.on_cancel([&] { ++runs; });
    EXPECT_EQ(runs, 1);
}

TEST(CancellationToken, CallbackMayDropItsOwnRegistration) {
    CancellationToken token;
    std::optional<CancellationToken::Registration> registration;
    int runs = 0;
    // The callback destroys its own registration while it runs. A drop that waits for a running
    // callback must not wait here, since it would be waiting for itself.
    registration = token.on_cancel([&] {
        ++runs;
        registration.reset();
    });
    token.cancel();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(registration);
}

TEST(CancellationToken, DroppingARegistrationWaitsForItsRunningCallback) {
    CancellationToken token;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    auto registration = token.on_cancel([&] {
        started = true;
        std::this_thread::sleep_for(50ms);  // widens the window in which the drop must wait
        finished = true;
    });
    // The callback runs inside `cancel()` on this second thread, which leaves the main thread free
    // to drop the registration meanwhile.
    std::thread canceller([&] { token.cancel(); });
    for (int i = 0; i < 3000 && !started; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(started);
    {
        // Moved into a scope so that the drop happens at the closing brace, before `finished` is
        // read.
        auto dropped = std::move(registration);
    }
    EXPECT_TRUE(finished) << "the drop returned while the callback was still running";
    canceller.join();
}

}  // namespace
