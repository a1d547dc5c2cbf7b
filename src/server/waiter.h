#pragma once
// A one-shot wake-up for one waiting coroutine on a connection's executor: the connection's
// callbacks wake the task that waits for its stream (data arrived, room to send, the end).
// Single-threaded: wait() and wake() run on the same executor.

#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server {

class Waiter {
public:
    // Returns once woken, or when the wait is cancelled through asio's cancellation.
    boost::asio::awaitable<void> wait() {
        if (!timer_) timer_.emplace(co_await boost::asio::this_coro::executor, Clock::time_point::max());
        timer_->expires_at(Clock::time_point::max());
        waiting_ = true;
        co_await timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        waiting_ = false;
    }
    // The same, but returns false once `deadline` passes unwoken. A wake racing the deadline may
    // read as either: callers look at what they wait for again in both cases.
    boost::asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline) {
        if (!timer_) timer_.emplace(co_await boost::asio::this_coro::executor, Clock::time_point::max());
        timer_->expires_at(deadline);
        waiting_ = true;
        auto [ec] = co_await timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        waiting_ = false;
        co_return ec == boost::asio::error::operation_aborted;
    }
    // Wakes the coroutine waiting now; nothing when none waits.
    void wake() {
        if (timer_ && waiting_) timer_->cancel();
    }

private:
    using Clock = std::chrono::steady_clock;
    std::optional<boost::asio::steady_timer> timer_;
    bool waiting_ = false;
};

}  // namespace server
