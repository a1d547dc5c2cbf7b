/*
 * Tests that a task tracker counts its coroutines from spawn until they finish, throw or are
 * destroyed. Most tests park until_cancelled coroutines on a token, so cancelling that token
 * decides when the count falls. wait() then answers true once nothing runs, or false when its
 * deadline passes first, and test::run drives the io_context to get that answer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/cancellation.h"
#include "base/task_tracker.h"
#include "base/timeout.h"
#include "support/async.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The increment runs only on resumption, so a coroutine destroyed while parked leaves finished
// unchanged. The caller's int must outlive the coroutine.
asio::awaitable<void> until_cancelled(base::CancellationToken token, int& finished) {
    co_await token.cancelled();
    ++finished;
}

TEST(TaskTracker, WaitReturnsOnceEveryTaskHasFinished) {
    asio::io_context io;
    base::TaskTracker tracker;
    base::CancellationToken token;
    int finished = 0;
    EXPECT_TRUE(tracker.spawn(io.get_executor(), until_cancelled(token, finished)));
    // This task waits on a child token, so the single cancel below must reach it through the
    // parent.
    EXPECT_TRUE(tracker.spawn(io.get_executor(), until_cancelled(token.child(), finished)));
    // Polling runs what is ready without blocking, which brings both tasks to their co_await.
    io.poll();
    EXPECT_EQ(tracker.running(), 2u);

    auto waited = test::run(io, [&]() -> asio::awaitable<bool> {
        token.cancel();
        co_return co_await tracker.wait(std::chrono::hours(1));
    }());
    ASSERT_TRUE(waited);
    EXPECT_TRUE(*waited);
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(tracker.running(), 0u);
    EXPECT_FALSE(tracker.is_closed()) << "waiting does not close the tracker";
}

TEST(TaskTracker, WaitWithNothingRunningIsImmediate) {
    asio::io_context io;
    base::TaskTracker tracker;
    auto waited = test::run(io, tracker.wait(0s));
    ASSERT_TRUE(waited);
    EXPECT_TRUE(*waited);
}

TEST(TaskTracker, WaitGivesUpWhenTheDeadlinePasses) {
    asio::io_context io;
    base::TaskTracker tracker;
    base::CancellationToken token;
    int finished = 0;
    tracker.spawn(io.get_executor(), until_cancelled(token, finished));

    auto waited = test::run(io, tracker.wait(5ms));
    ASSERT_TRUE(waited);
    EXPECT_FALSE(*waited);
    EXPECT_EQ(tracker.running(), 1u);

    token.cancel();
    // The expired wait cancelled nothing, so the same task can still be waited for here.
    waited = test::run(io, tracker.wait(std::chrono::hours(1)));
    EXPECT_TRUE(waited && *waited);
    EXPECT_TRUE(test::run_to_idle(io)) << "the expired wait must not stay parked";
}

TEST(TaskTracker, ClosedTrackerRefusesNewTasksButKeepsRunningOnes) {
    asio::io_context io;
    base::TaskTracker tracker;
    base::CancellationToken token;
    int finished = 0;
    ASSERT_TRUE(tracker.spawn(io.get_executor(), until_cancelled(token, finished)));
    auto copy = tracker;  // copies are handles to one tracker
    copy.close();
    EXPECT_TRUE(tracker.is_closed());
    // The refused coroutine never runs: finished ends at 1 although both were given the same
    // token.
    EXPECT_FALSE(tracker.spawn(io.get_executor(), until_cancelled(token, finished)));
    io.poll();
    EXPECT_EQ(tracker.running(), 1u);
    token.cancel();
    EXPECT_TRUE(test::run_to_idle(io));
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(tracker.running(), 0u);
}

TEST(TaskTracker, ExceptionEscapingATaskIsContained) {
    asio::io_context io;
    base::TaskTracker tracker;
    tracker.spawn(io.get_executor(), []() -> asio::awaitable<void> {
        co_await base::sleep_for(0ms);
        throw std::runtime_error("boom");
    }());
    // An exception let out of a handler would come out of the io_context's run call and fail the
    // test here.
    EXPECT_TRUE(test::run_to_idle(io));
    EXPECT_EQ(tracker.running(), 0u);
}

TEST(TaskTracker, TasksDestroyedWithTheirIoContextStopCounting) {
    base::TaskTracker tracker;
    base::CancellationToken token;
    int finished = 0;
    {
        asio::io_context started, never_run;
        tracker.spawn(started.get_executor(), until_cancelled(token, finished));
        tracker.spawn(never_run.get_executor(), until_cancelled(token, finished));
        // Only one context is polled, so one task is parked and the other has not begun; both
        // count.
        started.poll();
        EXPECT_EQ(tracker.running(), 2u);
    }
    EXPECT_EQ(tracker.running(), 0u);
    EXPECT_EQ(finished, 0);
}

TEST(TaskTracker, WaitsForTasksOnOtherWorkers) {
    test::Worker worker;
    asio::io_context io;
    base::TaskTracker tracker;
    base::CancellationToken token;
    int finished = 0;
    tracker.spawn(worker.io.get_executor(), until_cancelled(token, finished));
    auto waited = test::run(io, [&]() -> asio::awaitable<bool> {
        // The cancel runs on the worker's thread, before or after the wait begins; either order
        // must end in true.
        asio::post(worker.io, [token] { token.cancel(); });
        co_return co_await tracker.wait(std::chrono::hours(1));
    }());
    EXPECT_TRUE(waited && *waited);
    EXPECT_TRUE(worker.drain());
    EXPECT_EQ(finished, 1);
}

}  // namespace
