#pragma once
// The skeleton every TCP listener task shares (the HTTP front end and the stream relays): one
// accept loop per listening socket, each on the worker that owns the socket; one stop for all of
// them that keeps the first fatal error; and on each worker, stopping the accepts and closing the
// socket, then draining what they started.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/cancellation.h"
#include "base/error.h"
#include "server/accept_error.h"
#include "server/listener.h"
#include "server/worker_event.h"

namespace server {

// Connections still there this long after they were aborted are aborted again.
inline constexpr auto kAbortGrace = std::chrono::seconds(1);

// The stop shared by the worker loops of one listener: the shutdown, or the first fatal error of
// one loop.
struct ListenerStop {
    base::CancellationToken stop;
    std::atomic<bool> abort_now{false};  // a fatal error or the listener task aborted: no drain
    std::mutex mutex;
    std::optional<base::Error> error;

    // Keeps the first fatal error and stops every loop without a drain.
    void fail(base::Error e) {
        {
            std::lock_guard lock(mutex);
            if (!error) error = std::move(e);
        }
        abort();
    }
    // Stops every loop without a drain.
    void abort() {
        abort_now = true;
        stop.cancel();
    }
    // The first fatal error, or success.
    base::Status result() {
        std::lock_guard lock(mutex);
        if (error) return base::fail(*error);
        return base::Status{};
    }
};

// One worker's listening socket and the state of its accept loop.
struct AcceptingSocket {
    AcceptingSocket(std::unique_ptr<asio::ip::tcp::acceptor> a, const asio::any_io_executor& ex)
        : acceptor(std::move(a)), accept_ended(ex) {}
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    WorkerEvent accept_ended;  // set by whoever spawned the accept loop, when it ends
    bool stopping = false;     // the accept loop leaves at its next turn
    AcceptPacer pacer;
};

// Stops accepting, waits for the accept loop to end and closes the listening socket: from then on
// a new connection is refused at once (and can be retried elsewhere) instead of waiting in a
// backlog that nobody accepts from.
inline asio::awaitable<void> stop_accepting(AcceptingSocket& socket) {
    socket.stopping = true;
    boost::system::error_code ec;
    socket.acceptor->cancel(ec);
    co_await socket.accept_ended.wait();
    socket.acceptor->close(ec);
}

// Aborts what is left in `set` (a worker's connections or relays: size(), abort_all() and
// wait_empty(deadline)) until nothing is, giving each round kAbortGrace to end.
template <typename Set>
asio::awaitable<void> abort_until_empty(Set& set) {
    while (set.size() > 0) {
        set.abort_all();
        co_await set.wait_empty(std::chrono::steady_clock::now() + kAbortGrace);
    }
}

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

// Runs `worker_loop(shared, acceptor)` on every socket of `listener` and waits for them all; the
// listener's result is the first fatal error any of them met. `Shared` derives from ListenerStop;
// an aborted listener task aborts every loop.
template <typename Shared, typename WorkerLoop>
asio::awaitable<base::Status> run_listener(Listener& listener, std::shared_ptr<Shared> shared, WorkerLoop worker_loop) {
    // Named, not temporaries in the co_await expression: g++ 12 destroys such temporaries twice.
    auto loop = [shared, worker_loop](std::unique_ptr<asio::ip::tcp::acceptor> acceptor) {
        return worker_loop(shared, std::move(acceptor));
    };
    auto abort = [shared] { shared->abort(); };
    co_await run_on_every_acceptor(listener, loop, abort);
    co_return shared->result();
}

}  // namespace server
