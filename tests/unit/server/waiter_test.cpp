/*
 * Checks the three ways a wait_until of server::Waiter ends: a wake, its deadline and
 * cancellation. Each wait is spawned on an io_context, its completion handler stores the result in
 * an optional, and the event meant to end it is posted behind it. The tests start no threads, so
 * wait, event and check need no locking.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "server/waiter.h"
#include "support/async.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Waiter, WaitUntilTellsAWakeFromTheDeadline) {
    struct Case {
        const char* name;
        std::chrono::milliseconds deadline_in;  // from the start of the wait
        bool wake;                              // woken right after the wait began
        bool woken;                             // what wait_until returns
    };
    const Case cases[] = {
        {"woken before the deadline", 10s, true, true},
        {"the deadline passes", 20ms, false, false},
        {"the deadline has passed already", -1ms, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        server::Waiter waiter;
        const auto started = Clock::now();
        // Empty until the wait completes, which keeps an unfinished wait apart from one that
        // returned false.
        std::optional<bool> woken;
        asio::co_spawn(io, waiter.wait_until(started + c.deadline_in), [&](std::exception_ptr, bool w) { woken = w; });
        // Posted after the wait's start, so it finds the wait under way.
        if (c.wake) asio::post(io, [&] { waiter.wake(); });
        ASSERT_TRUE(test::run_until(io, [&] { return woken.has_value(); }));
        EXPECT_EQ(*woken, c.woken);
        if (c.wake) {
            // Half the 10s deadline, so the wake must have ended the wait.
            EXPECT_LT(Clock::now() - started, 5s);
        }
    }
}

TEST(Waiter, WaitUntilEndsWhenCancelled) {
    asio::io_context io;
    server::Waiter waiter;
    asio::cancellation_signal cancel;
    std::optional<bool> woken;
    // The slot is bound to the completion handler, which is how co_spawn passes an emitted signal
    // on to the coroutine.
    asio::co_spawn(io, waiter.wait_until(Clock::now() + 10s),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, bool w) { woken = w; }));
    asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_TRUE(test::run_until(io, [&] { return woken.has_value(); }));
    // Cancellation returns true just as a wake does, so true alone does not prove that wake was
    // called.
    EXPECT_TRUE(*woken);
}

}  // namespace
