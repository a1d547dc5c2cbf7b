#pragma once
// Whether the calling coroutine has been asked to stop (a wait it woke from was cancelled).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/cancelled.h"

namespace http3 {

inline boost::asio::awaitable<bool> stop_requested() {
    const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    co_return base::is_cancelled(state);
}

}  // namespace http3
