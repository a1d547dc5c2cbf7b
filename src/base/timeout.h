#pragma once
// Sleeping, and an operation bounded by a timeout (a race from base/race.h).

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/deadline.h"
#include "base/race.h"

namespace base {

namespace asio = boost::asio;

// Sleeps for d on the current executor (an abandoned sleep ends quietly).
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Sleeps for d unless `token` is cancelled first (or already is): true when the whole time passed.
// One timer and a cancellation callback, no helper coroutines: the loops that tick until shutdown
// use it instead of racing a sleep against the token.
asio::awaitable<bool> sleep_unless_cancelled(std::chrono::steady_clock::duration d, const CancellationToken& token);

// Runs op; when it has not completed within d it is cancelled, awaited to its end, and nullopt
// is returned.
template <typename T>
asio::awaitable<std::optional<T>> with_timeout(std::chrono::steady_clock::duration d, asio::awaitable<T> op) {
    Until until = Until::after(d);
    auto raced = co_await run_until(std::move(until), std::move(op));
    if (raced.ended != Ended::completed) co_return std::nullopt;
    co_return std::move(raced.value);
}

// void form: true when op completed in time.
asio::awaitable<bool> with_timeout(std::chrono::steady_clock::duration d, asio::awaitable<void> op);

// Runs op unless `token` is cancelled first: then op is cancelled, awaited to its end, and nullopt
// is returned (op does not start when the token already is cancelled).
template <typename T>
asio::awaitable<std::optional<T>> unless_cancelled(const CancellationToken& token, asio::awaitable<T> op) {
    Until until = Until::cancelled(token);
    auto raced = co_await run_until(std::move(until), std::move(op));
    if (raced.ended != Ended::completed) co_return std::nullopt;
    co_return std::move(raced.value);
}

// void form: true when op completed first.
asio::awaitable<bool> unless_cancelled(const CancellationToken& token, asio::awaitable<void> op);

}  // namespace base
