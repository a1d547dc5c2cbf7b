/*
 * Checks base::JoinSet, which runs coroutines as a group and hands their results back one at a
 * time. The tests steer when a task ends by cancelling the token it waits on, then drive the
 * io_context until join_next answers, and compare the outcome as text. Results come in completion
 * order, and an aborted, throwing or lost task still leaves one result to be joined. An empty set
 * answers with an empty optional.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/cancellation.h"
#include "base/join_set.h"
#include "base/timeout.h"
#include "support/async.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Ends when token is cancelled; the result names the task so that the order can be read back.
asio::awaitable<base::Status> named_task(base::CancellationToken token, std::string name) {
    // Both parameters are taken by value and live in the coroutine frame, so they outlast the
    // spawn call whose arguments were temporaries.
    co_await token.cancelled();
    if (name.empty()) co_return base::Status{};
    co_return base::fail(name);
}

std::string describe(const std::optional<base::Status>& s) {
    if (!s) return "<empty>";
    return *s ? "ok" : s->error().message();
}

TEST(JoinSet, EmptySetJoinsNothing) {
    asio::io_context io;
    base::JoinSet set;
    EXPECT_EQ(set.size(), 0u);
    auto next = test::run(io, set.join_next());
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);
}

TEST(JoinSet, ResultsArriveInCompletionOrder) {
    asio::io_context io;
    base::JoinSet set;
    std::vector<base::CancellationToken> tokens(3);
    set.spawn(io.get_executor(), named_task(tokens[0], "first spawned"));
    set.spawn(io.get_executor(), named_task(tokens[1], ""));
    set.spawn(io.get_executor(), named_task(tokens[2], "last spawned"));
    EXPECT_EQ(set.size(), 3u);
    // Polling first brings each task to its wait. Cancelling one and joining it before the next
    // makes the order certain: 2, 0, 1 gives last, first, ok.
    io.poll();

    std::vector<std::string> seen;
    for (int index : {2, 0, 1}) {
        tokens[index].cancel();
        seen.push_back(describe(*test::run(io, set.join_next())));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"last spawned", "first spawned", "ok"}));
    EXPECT_EQ(set.size(), 0u);
    EXPECT_EQ(describe(*test::run(io, set.join_next())), "<empty>");
}

TEST(JoinSet, FinishedResultsWaitToBeJoined) {
    asio::io_context io;
    base::JoinSet set;
    base::CancellationToken token;
    // A token cancelled before the spawn still ends the task. Size counts results not yet joined,
    // so it stays 2 after both tasks have finished.
    token.cancel();
    set.spawn(io.get_executor(), named_task(token, "a"));
    set.spawn(io.get_executor(), named_task(token, "b"));
    EXPECT_TRUE(test::run_to_idle(io));
    EXPECT_EQ(set.size(), 2u) << "finished but not yet joined";
    EXPECT_EQ(describe(*test::run(io, set.join_next())), "a");
    EXPECT_EQ(describe(*test::run(io, set.join_next())), "b");
}

TEST(JoinSet, AbortAllCancelsRunningTasks) {
    asio::io_context io;
    base::JoinSet set;
    base::CancellationToken never;
    set.spawn(io.get_executor(), named_task(never, "waits on a token"));
    // The lambda object is gone before the coroutine body runs, which works because it has no
    // captures; a captured variable would dangle.
    set.spawn(io.get_executor(), []() -> asio::awaitable<base::Status> {
        co_await base::sleep_for(std::chrono::hours(1));
        co_return base::Status{};
    }());
    io.poll();
    set.abort_all();
    set.abort_all();  // twice is harmless
    EXPECT_EQ(describe(*test::run(io, set.join_next())), "task aborted");
    EXPECT_EQ(describe(*test::run(io, set.join_next())), "task aborted");
    EXPECT_EQ(describe(*test::run(io, set.join_next())), "<empty>");
    EXPECT_TRUE(test::run_to_idle(io));
}

TEST(JoinSet, ExceptionBecomesAnErrorNamingIt) {
    asio::io_context io;
    base::JoinSet set;
    set.spawn(io.get_executor(), []() -> asio::awaitable<base::Status> {
        // The sleep suspends the task once, so the exception is thrown when the io_context resumes
        // it and not inside spawn.
        co_await base::sleep_for(0ms);
        throw std::runtime_error("listener exploded");
    }());
    EXPECT_EQ(describe(*test::run(io, set.join_next())), "task failed with an exception: listener exploded");
}

TEST(JoinSet, DestructionAbortsWhatStillRuns) {
    asio::io_context io;
    base::CancellationToken never;
    {
        base::JoinSet set;
        set.spawn(io.get_executor(), named_task(never, "x"));
        io.poll();
    }
    EXPECT_TRUE(test::run_to_idle(io)) << "the task must have been cancelled";
}

TEST(JoinSet, CancelledJoinLosesNoResult) {
    asio::io_context io;
    base::JoinSet set;
    base::CancellationToken token;
    set.spawn(io.get_executor(), named_task(token, "kept"));
    // The timeout cancels the join and not the task. A result that arrives later must still be
    // there for the next join.
    auto timed = test::run(io, base::with_timeout(1ms, set.join_next()));
    ASSERT_TRUE(timed);
    EXPECT_FALSE(*timed) << "the task had not finished";
    token.cancel();
    EXPECT_EQ(describe(*test::run(io, set.join_next())), "kept");
}

TEST(JoinSet, TasksOnOtherWorkersAreJoinedAndAborted) {
    test::Worker a, b;
    asio::io_context io;
    base::JoinSet set;
    base::CancellationToken token, never;
    set.spawn(a.io.get_executor(), named_task(token, "from a"));
    set.spawn(b.io.get_executor(), named_task(never, "from b"));
    token.cancel();
    EXPECT_EQ(describe(*test::run(io, set.join_next())), "from a");
    set.abort_all();
    EXPECT_EQ(describe(*test::run(io, set.join_next())), "task aborted");
    EXPECT_TRUE(a.drain());
    EXPECT_TRUE(b.drain());
}

TEST(JoinSet, TaskLostWithItsIoContextCountsAsAborted) {
    asio::io_context io;
    base::JoinSet set;
    base::CancellationToken never;
    {
        asio::io_context doomed;
        set.spawn(doomed.get_executor(), named_task(never, "lost"));
        // Polling leaves the task suspended, so the io_context destroys its frame without a return
        // or an exception. The set has to notice this, or the join would have nothing to wake it.
        doomed.poll();
    }
    EXPECT_EQ(describe(*test::run(io, set.join_next())), "task aborted");
    EXPECT_EQ(set.size(), 0u);
}

}  // namespace
