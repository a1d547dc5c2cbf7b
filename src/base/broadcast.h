#pragma once
// A one-shot signal that any number of coroutines await, each with a deadline of its own: once
// notified it stays notified and every waiter wakes. A waiter costs one timer on its own
// executor and a registration; it ends at the signal, at its deadline, or when the awaiting
// coroutine is cancelled through asio's cancellation (its slot is bound to the timer wait), with
// no helper coroutine racing it.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace base {

namespace asio = boost::asio;

class Broadcast : public std::enable_shared_from_this<Broadcast> {
public:
    static std::shared_ptr<Broadcast> create();

    // Sets the signal (again is harmless) and wakes every waiter.
    void notify();
    bool notified() const;

    // Waits until the signal or the deadline; true when notified (also when it already was).
    // Resumes on the caller's executor.
    asio::awaitable<bool> wait_until(std::chrono::steady_clock::time_point deadline);

    // Waiters registered now (for tests and gauges).
    std::size_t waiting() const;

    struct State;
    Broadcast();
    ~Broadcast();

private:
    std::unique_ptr<State> state_;
};

}  // namespace base
