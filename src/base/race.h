#pragma once
// Racing operations against a deadline or a cancellation, with one owner of each operation's
// completion.
//
// Each operation runs in a coroutine of its own on the caller's executor, bound to a
// cancellation signal that only the race emits. The caller resumes once every operation has
// ended, never before. A stop — the deadline passing, the token being cancelled, or the caller's
// own operation being cancelled — reaches each operation still running as a terminal
// cancellation, and each is still awaited to its end. Nothing of the race outlives the call, so
// operations may refer to the caller's locals; a stop that comes after the last operation ended
// changes nothing.
//
// An operation always starts (a deadline already due stops it at its first wait), unless the
// token is already cancelled: then nothing starts. The caller's executor runs one handler at a
// time (a worker's io_context, the main loop, a strand); the token may be cancelled from any
// thread.

#include <array>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/cancellation.h"
#include "base/deadline.h"

namespace base {

namespace asio = boost::asio;

// What cuts a race short.
struct Until {
    SteadyClock::time_point deadline = SteadyClock::time_point::max();
    std::optional<CancellationToken> token;

    static Until after(SteadyClock::duration d) { return at(deadline_after(d)); }
    static Until at(SteadyClock::time_point deadline) {
        Until until;
        until.deadline = deadline;
        return until;
    }
    static Until cancelled(const CancellationToken& token) {
        Until until;
        until.token = token;
        return until;
    }
};

// How a race ended: every operation finished with no stop before, or which stop came first.
// `cancelled` is the token or the caller's own cancellation.
enum class Ended { completed, deadline, cancelled };

// One operation's race: how it ended, and the value the operation returned, if it returned one
// (also after a stop: what it took is not lost; one stopped usually throws or returns an error).
template <typename T>
struct Raced {
    Ended ended = Ended::completed;
    std::optional<T> value;
};

namespace detail {

using RaceHandler = asio::any_completion_handler<void(std::exception_ptr, Ended)>;

// Starts `ops` on `executor` and completes `done` once they have all ended. The exception of an
// operation that failed goes to `done` unless a stop came first.
void launch_race(RaceHandler done, const asio::any_io_executor& executor, Until until,
                 std::span<asio::awaitable<void>> ops);

inline auto race(const asio::any_io_executor& executor, Until until, std::span<asio::awaitable<void>> ops) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Ended)>(
        [](RaceHandler done, const asio::any_io_executor& ex, Until u, std::span<asio::awaitable<void>> o) {
            launch_race(std::move(done), ex, std::move(u), o);
        },
        asio::use_awaitable, executor, std::move(until), ops);
}

template <typename T>
asio::awaitable<void> store_into(std::optional<T>& out, asio::awaitable<T> op) {
    out.emplace(co_await std::move(op));
}

}  // namespace detail

// Runs `ops` side by side until all have ended; a stop cancels those still running. An
// operation's exception is rethrown once all have ended, unless a stop came first.
asio::awaitable<Ended> run_all_until(Until until, std::vector<asio::awaitable<void>> ops);

// Runs `op` until it ends; a stop cancels it.
template <typename T>
asio::awaitable<Raced<T>> run_until(Until until, asio::awaitable<T> op) {
    const auto executor = co_await asio::this_coro::executor;
    std::optional<T> value;
    std::array<asio::awaitable<void>, 1> ops{detail::store_into(value, std::move(op))};
    Raced<T> out;
    out.ended = co_await detail::race(executor, std::move(until), ops);
    out.value = std::move(value);
    co_return out;
}

// The void form: how it ended.
asio::awaitable<Ended> run_until(Until until, asio::awaitable<void> op);

}  // namespace base
