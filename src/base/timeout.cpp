#include "base/timeout.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/system/error_code.hpp>

namespace base {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration d, asio::awaitable<void> op) {
    using namespace asio::experimental::awaitable_operators;
    auto result = co_await (std::move(op) || sleep_for(d));
    co_return result.index() == 0;
}

}  // namespace base
