#pragma once
// Races an operation against a deadline or another operation.

#include <chrono>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/cancellation.h"

namespace base {

namespace asio = boost::asio;

// Sleeps for d on the current executor (an abandoned sleep ends quietly).
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Sleeps for d unless `token` is cancelled first (or already is): true when the whole time passed.
// One timer and a cancellation callback, no helper coroutines: the loops that tick until shutdown
// use it instead of racing a sleep against the token.
asio::awaitable<bool> sleep_unless_cancelled(std::chrono::steady_clock::duration d, const CancellationToken& token);

// Runs op; when it has not completed within d it is cancelled and nullopt is returned.
template <typename T>
asio::awaitable<std::optional<T>> with_timeout(std::chrono::steady_clock::duration d, asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    auto result = co_await (std::move(op) || sleep_for(d));
    if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
    co_return std::nullopt;
}

// void form: true when op completed in time.
asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration d, asio::awaitable<void> op);

// Runs both; the first to finish wins and the other is cancelled. index() says which won.
template <typename A, typename B>
auto race(asio::awaitable<A> a, asio::awaitable<B> b) {
    using namespace asio::experimental::awaitable_operators;
    return std::move(a) || std::move(b);
}

}  // namespace base
