#pragma once
// A one-shot event on one worker: set() wakes every coroutine waiting for it, now or later. Not
// thread-safe; the setter and the waiters run on the same worker.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server {

namespace asio = boost::asio;

class WorkerEvent {
public:
    explicit WorkerEvent(const asio::any_io_executor& ex) : timer_(ex, std::chrono::steady_clock::time_point::max()) {}
    void set() {
        set_ = true;
        timer_.cancel();
    }
    asio::awaitable<void> wait() {
        while (!set_) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }

private:
    asio::steady_timer timer_;
    bool set_ = false;
};

}  // namespace server
