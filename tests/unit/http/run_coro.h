/*
 * Spawns an awaitable on the caller's io_context and pumps that context on the calling thread
 * until the completion handler has stored a value or an exception, which is then returned or
 * rethrown.
 */
#pragma once
// Runs a coroutine to completion on a private io_context (bounded: a hang fails the test).

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace test {

namespace asio = boost::asio;

template <typename T>
T run_coro(asio::io_context& io, asio::awaitable<T> a) {
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) out.emplace(std::move(v));
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // An io_context that ran out of work in an earlier call stays stopped, and run_one_for would
    // then return at once without running the new coroutine.
    io.restart();
    while (!done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(20));
    if (!done) ADD_FAILURE() << "coroutine did not complete";
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

}  // namespace test
