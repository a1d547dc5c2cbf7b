/*
 * Sleeps on a timer bound to the awaiting coroutine's executor, and reduces the outcome of a race
 * to a bool. In the two race wrappers, false covers every stop, the caller's own cancellation
 * included.
 */
#include "base/timeout.h"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace base {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ignored;
    // Redirecting the error makes a cancelled wait return normally instead of throwing.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<bool> sleep_unless_cancelled(std::chrono::steady_clock::duration d, const CancellationToken& token) {
    if (token.is_cancelled()) co_return false;
    const auto ex = co_await asio::this_coro::executor;
    // Shared with the callback, since a posted cancel may run after this frame has ended.
    auto timer = std::make_shared<asio::steady_timer>(ex, d);
    // cancel() may run on any thread: the timer is only touched on its own executor.
    auto registration = token.on_cancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // The token is checked again because the timer may expire just before the posted cancel runs,
    // leaving ec clear.
    co_return !ec && !token.is_cancelled();
}

asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration d, asio::awaitable<void> op) {
    Until until = Until::after(d);
    co_return co_await run_until(std::move(until), std::move(op)) == Ended::completed;
}

asio::awaitable<bool> unless_cancelled(const CancellationToken& token, asio::awaitable<void> op) {
    Until until = Until::cancelled(token);
    co_return co_await run_until(std::move(until), std::move(op)) == Ended::completed;
}

}  // namespace base
