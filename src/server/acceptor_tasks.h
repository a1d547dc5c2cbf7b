#pragma once
// Runs one accept loop per listening socket of a listener, each on the worker that owns the socket,
// and waits for all of them.

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/listener.h"

namespace server {

// `loop(acceptor)` makes the awaitable of one accept loop (it must take what it needs by value).
// When the calling task itself is aborted, `abort()` tells the loops to stop at once and the call
// still waits for every loop, so no connection outlives the listener task.
template <typename Loop, typename Abort>
asio::awaitable<void> run_on_every_acceptor(Listener& listener, Loop loop, Abort abort) {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    auto& acceptors = listener.acceptors();
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto done = std::make_shared<Done>(co_await asio::this_coro::executor, acceptors.size());
    std::size_t running = 0;
    for (auto& acceptor : acceptors) {
        const auto ex = acceptor->get_executor();
        asio::co_spawn(ex, loop(std::move(acceptor)),
                       [done](std::exception_ptr) { done->try_send(boost::system::error_code{}); });
        ++running;
    }
    acceptors.clear();

    bool interrupted = false;
    try {
        while (running > 0) {
            auto [ec] = co_await done->async_receive(use_tuple);
            if (ec) {
                interrupted = true;
                break;
            }
            --running;
        }
    } catch (...) {
        interrupted = true;
    }
    if (interrupted) {
        abort();
        co_await asio::this_coro::reset_cancellation_state();
        while (running > 0) {
            auto [ec] = co_await done->async_receive(use_tuple);
            if (!ec) --running;
        }
    }
}

}  // namespace server
