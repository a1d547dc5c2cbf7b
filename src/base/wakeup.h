#pragma once
// One-shot wake-up for a single waiting coroutine, safe to trigger from any thread.
// Internal to the async kit (cancellation, semaphore, tracker, join set).
//
// The waiter owns the channel through a shared_ptr and parks an asio operation on it, so asio
// tracks the outstanding work, resumes the waiter on its own executor, honours per-operation
// cancellation (a wait abandoned in a race completes with an error) and destroys the parked
// operation cleanly when the io_context shuts down.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace base::detail {

namespace asio = boost::asio;

class Wakeup {
public:
    explicit Wakeup(const asio::any_io_executor& ex) : channel_(ex, 1) {}

    static std::shared_ptr<Wakeup> create(const asio::any_io_executor& ex) { return std::make_shared<Wakeup>(ex); }

    // Wakes the waiter (now, or at once when it starts waiting). Any thread; idempotent.
    void notify() { (void)channel_.try_send(boost::system::error_code{}); }

    // True when notified; false when the wait was cancelled through asio's cancellation.
    asio::awaitable<bool> wait() {
        auto [ec] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace base::detail
