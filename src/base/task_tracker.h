#pragma once
// Tracks spawned background tasks so that shutdown can wait for them with a deadline.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace base {

namespace asio = boost::asio;

class TaskTracker {
public:
    TaskTracker();  // handles share one tracker: copies are cheap

    // Spawns task on ex and tracks it until it completes (or its frame is destroyed with its
    // io_context). Returns false (and does not spawn) once the tracker is closed. Exceptions
    // escaping the task are logged (target "zel_gate::base") and swallowed.
    bool spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) const;

    // No further task may be spawned.
    void close() const;
    bool is_closed() const;
    std::size_t running() const;

    // Waits until every tracked task has finished. Returns true when they all finished within
    // timeout, false when the deadline passed first. Does not close the tracker.
    asio::awaitable<bool> wait(std::chrono::steady_clock::duration timeout) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace base
