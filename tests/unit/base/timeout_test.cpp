#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/io_context.hpp>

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
    EXPECT_EQ(test::run(io, base::with_timeout(std::chrono::hours(1), done.cancelled())), std::optional<bool>(true));
    EXPECT_EQ(test::run(io, base::with_timeout(1ms, never.cancelled())), std::optional<bool>(false));
    EXPECT_TRUE(test::run_to_idle(io));
}

TEST(Race, FirstToFinishWinsAndTheOtherIsCancelled) {
    asio::io_context io;
    base::CancellationToken never;
    auto r = test::run(io, base::race(value_when_cancelled(never, 1), value_after(0ms, 2)));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->index(), 1u);
    EXPECT_EQ(std::get<1>(*r), 2);
    EXPECT_TRUE(test::run_to_idle(io));
}

TEST(SleepFor, AbandonedSleepEndsQuietly) {
    asio::io_context io;
    base::CancellationToken token;
    token.cancel();
    auto r = test::run(io, base::race(base::sleep_for(std::chrono::hours(1)), token.cancelled()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->index(), 1u);
    EXPECT_TRUE(test::run_to_idle(io));
}

}  // namespace
