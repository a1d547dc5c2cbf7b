#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/race.h"
#include "base/timeout.h"
#include "support/async.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using base::Ended;

// What an operation saw: whether it started, whether its wait was cancelled, whether it ended.
// `started` may be watched from another thread.
struct Seen {
    std::atomic<bool> started{false};
    bool cancelled = false;
    bool ended = false;
};

// Waits on a timer until `at`, then returns `value`.
asio::awaitable<int> wait_until(Clock::time_point at, int value, Seen& seen) {
    seen.started = true;
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) seen.cancelled = true;
    seen.ended = true;
    co_return value;
}

asio::awaitable<int> throw_after(Clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
    throw std::runtime_error("operation failed");
}

TEST(Race, EndsAsTheFirstOfCompletionDeadlineAndToken) {
    struct Case {
        const char* name;
        Clock::duration op;          // when the operation completes on its own
        Clock::duration deadline;    // hours(1): practically none
        bool token_cancels;          // cancelled from another thread once the operation started
        Ended ended;
    };
    const Case cases[] = {
        {"completes first", 0ms, 1h, false, Ended::completed},
        {"deadline first", 1h, 10ms, false, Ended::deadline},
        {"token first", 1h, 1h, true, Ended::cancelled},
        {"deadline already due", 1h, -1s, false, Ended::deadline},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        base::CancellationToken token;
        Seen seen;
        std::thread canceller;
        if (c.token_cancels) {
            // Not after a fixed delay: a loaded machine can hold the race back longer than any
            // delay, and a token cancelled before the race starts starts nothing.
            canceller = std::thread([token, &seen] {
                const auto bound = Clock::now() + test::kBound;
                while (!seen.started && Clock::now() < bound) std::this_thread::sleep_for(1ms);
                token.cancel();
            });
        }
        base::Until until = base::Until::after(c.deadline);
        until.token = token;
        if (c.deadline < 0s) until.deadline = Clock::now() - 1s;
        auto r = test::run(io, base::run_until(std::move(until), wait_until(Clock::now() + c.op, 7, seen)));
        if (canceller.joinable()) canceller.join();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->ended, c.ended);
        EXPECT_EQ(r->value, std::optional<int>(7)) << "what the operation returned is not lost";
        EXPECT_TRUE(seen.started && seen.ended) << "the operation ran to its end before the caller resumed";
        EXPECT_EQ(seen.cancelled, c.ended != Ended::completed);
        EXPECT_TRUE(test::run_to_idle(io)) << "nothing of the race stays parked";
    }
}

TEST(Race, ATokenAlreadyCancelledStartsNothing) {
    asio::io_context io;
    base::CancellationToken token;
    token.cancel();
    Seen seen;
    base::Until until = base::Until::cancelled(token);
    auto r = test::run(io, base::run_until(std::move(until), wait_until(Clock::now(), 1, seen)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ended, Ended::cancelled);
    EXPECT_FALSE(seen.started);
}

TEST(Race, TheCallersOwnCancellationReachesTheOperation) {
    asio::io_context io;
    asio::cancellation_signal signal;
    Seen seen;
    std::optional<Ended> ended;
    auto caller = [&]() -> asio::awaitable<void> {
        auto r = co_await base::run_until(base::Until{}, wait_until(Clock::now() + 1h, 1, seen));
        ended = r.ended;
    };
    asio::co_spawn(io, caller(), asio::bind_cancellation_slot(signal.slot(), asio::detached));
    ASSERT_TRUE(test::run_until(io, [&] { return seen.started.load(); }));
    signal.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(test::run_until(io, [&] { return ended.has_value(); }));
    EXPECT_EQ(*ended, Ended::cancelled);
    EXPECT_TRUE(seen.cancelled && seen.ended);
    EXPECT_TRUE(test::run_to_idle(io));
}

TEST(Race, AnExceptionIsTheCallersUnlessAStopCameFirst) {
    asio::io_context io;
    EXPECT_THROW(test::run(io, base::with_timeout(1h, throw_after(0ms))), std::runtime_error);
    // Stopped first: the operation's end (here an aborted wait, thrown) is not the caller's.
    EXPECT_EQ(test::run(io, base::with_timeout(1ms, throw_after(1h))),
              std::optional<std::optional<int>>(std::optional<int>()));
    EXPECT_TRUE(test::run_to_idle(io));
}

TEST(Race, SeveralOperationsEndTogetherAndMayStopTheRest) {
    asio::io_context io;
    base::CancellationToken stop;
    int ended_alone = 0;
    Seen slow;
    // The first operation ends the race for the others through the token; all refer to the
    // caller's locals.
    auto caller = [&]() -> asio::awaitable<Ended> {
        std::vector<asio::awaitable<void>> ops;
        ops.push_back([](base::CancellationToken s, int& n) -> asio::awaitable<void> {
            co_await base::sleep_for(1ms);
            ++n;
            s.cancel();
        }(stop, ended_alone));
        ops.push_back(
            [](Seen& seen) -> asio::awaitable<void> { co_await wait_until(Clock::now() + 1h, 0, seen); }(slow));
        co_return co_await base::run_all_until(base::Until::cancelled(stop), std::move(ops));
    };
    auto r = test::run(io, caller());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Ended::cancelled);
    EXPECT_EQ(ended_alone, 1);
    EXPECT_TRUE(slow.cancelled && slow.ended);
    EXPECT_TRUE(test::run_to_idle(io));

    std::vector<asio::awaitable<void>> none;
    EXPECT_EQ(test::run(io, base::run_all_until(base::Until{}, std::move(none))),
              std::optional<Ended>(Ended::completed));
}

// ---- stress: the stop and the completion in the same turn; the owner destroyed between ----

// The operation's timer and the race's deadline expire at the same instant, so both handlers
// are queued in the same turn of the loop, in either order. Whichever wins, the caller resumes
// once, after the operation's end, with what it returned.
TEST(RaceStress, DeadlineAndCompletionInTheSameTurn) {
    asio::io_context io;
    constexpr int kRounds = 3000;
    int resumed = 0, completed = 0, inconsistent = 0;
    auto round = [&](int i) -> asio::awaitable<void> {
        const Clock::time_point at = Clock::now() + std::chrono::microseconds(i % 7 * 50);
        Seen seen;
        base::Until until = base::Until::at(at);
        auto r = co_await base::run_until(std::move(until), wait_until(at, i, seen));
        ++resumed;
        if (r.ended == Ended::completed) ++completed;
        if (!seen.ended || r.value != std::optional<int>(i) || (r.ended == Ended::completed && seen.cancelled)) {
            ++inconsistent;
        }
    };
    for (int i = 0; i < kRounds; ++i) asio::co_spawn(io, round(i), asio::detached);
    ASSERT_TRUE(test::run_to_idle(io));
    EXPECT_EQ(resumed, kRounds);
    EXPECT_EQ(inconsistent, 0);
    RecordProperty("completed_first", completed);
}

// A token cancelled from another thread while the operations complete on a worker.
TEST(RaceStress, TokenFromAnotherThreadAndCompletionTogether) {
    test::Worker worker;
    constexpr int kRounds = 2000;
    std::vector<base::CancellationToken> tokens(kRounds);
    std::atomic<int> resumed{0}, inconsistent{0};
    for (int i = 0; i < kRounds; ++i) {
        asio::co_spawn(
            worker.io,
            [&, i, token = tokens[i]]() -> asio::awaitable<void> {
                Seen seen;
                base::Until until = base::Until::cancelled(token);
                auto r = co_await base::run_until(std::move(until), wait_until(Clock::now(), i, seen));
                if (!seen.started || !seen.ended) {
                    if (r.ended != Ended::cancelled) inconsistent.fetch_add(1);
                } else if (r.value != std::optional<int>(i)) {
                    inconsistent.fetch_add(1);
                }
                resumed.fetch_add(1);
            },
            asio::detached);
    }
    for (auto& token : tokens) token.cancel();
    ASSERT_TRUE(worker.drain());
    EXPECT_EQ(resumed.load(), kRounds);
    EXPECT_EQ(inconsistent.load(), 0);
}

// The io_context goes away with races at every stage: operation pending, deadline fired and
// queued, completion queued, caller about to resume. The sanitizers watch for a use after free
// and for leaks (a cycle between the race and its caller would leak both).
TEST(RaceStress, OwnerDestroyedBetweenStopAndCompletion) {
    constexpr int kRounds = 1500;
    base::CancellationToken token;
    for (int i = 0; i < kRounds; ++i) {
        auto io = std::make_unique<asio::io_context>();
        auto owner = [](int i, base::CancellationToken token) -> asio::awaitable<void> {
            Seen seen;
            const Clock::time_point at = Clock::now();
            base::Until until = base::Until::at(at);
            until.token = token;
            if (i % 3 == 0) {
                auto r = co_await base::run_until(std::move(until), wait_until(at, i, seen));
                (void)r;
            } else {
                std::vector<asio::awaitable<void>> ops;
                ops.push_back(base::sleep_for(0ms));
                ops.push_back(base::sleep_for(1h));
                co_await base::run_all_until(std::move(until), std::move(ops));
            }
        };
        asio::co_spawn(*io, owner(i, token), asio::detached);
        for (int step = 0; step < i % 5; ++step) io->poll_one();
        io.reset();
    }
    token.cancel();  // callbacks registered by destroyed races must be gone
    SUCCEED();
}

// The periodic sleep against its token from another thread, same turn and owner destroyed.
TEST(RaceStress, SleepUnlessCancelledAgainstACancelFromAnotherThread) {
    constexpr int kRounds = 1000;
    for (int i = 0; i < kRounds; ++i) {
        auto io = std::make_unique<asio::io_context>();
        base::CancellationToken token;
        std::atomic<bool> ended{false};
        asio::co_spawn(
            *io,
            [](base::CancellationToken t, std::atomic<bool>& e) -> asio::awaitable<void> {
                (void)co_await base::sleep_unless_cancelled(0ms, t);
                e = true;
            }(token, ended),
            asio::detached);
        std::thread canceller([token] { token.cancel(); });
        if (i % 2 == 0) io->run_for(1s);
        canceller.join();
        if (i % 2 == 0) {
            EXPECT_TRUE(ended.load());
        }
        io.reset();
    }
}

}  // namespace
