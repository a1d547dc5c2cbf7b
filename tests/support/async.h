#pragma once
// Helpers for driving coroutines in tests: run a coroutine to completion on a test's own
// io_context, run an io_context until a condition holds or until idle, and a worker thread with
// its own io_context. Every loop is bounded: a hang fails the test instead of stalling the run.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace test {

namespace asio = boost::asio;

inline constexpr auto kBound = std::chrono::seconds(30);

// Runs io until pred() holds. Returns false when io ran out of work or the bound passed first.
inline bool run_until(asio::io_context& io, const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    io.restart();
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (io.run_one_for(std::chrono::milliseconds(20)) == 0 && io.stopped()) return pred();
    }
    return true;
}

// Runs io until it has no work left (every task ended and nothing is parked). False on the bound.
inline bool run_to_idle(asio::io_context& io) {
    io.restart();
    io.run_for(kBound);
    return io.stopped();
}

// Spawns a on io and runs io until a completes; returns its value, rethrows its exception.
template <typename T>
std::optional<T> run(asio::io_context& io, asio::awaitable<T> a) {
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
        error = e;
        if (!e) out.emplace(std::move(v));
        done = true;
    });
    EXPECT_TRUE(run_until(io, [&] { return done; })) << "the coroutine did not complete";
    if (error) std::rethrow_exception(error);
    return out;
}

inline bool run(asio::io_context& io, asio::awaitable<void> a) {
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    EXPECT_TRUE(run_until(io, [&] { return done; })) << "the coroutine did not complete";
    if (error) std::rethrow_exception(error);
    return done;
}

// An io_context run by its own thread (one worker of the server's model).
class Worker {
public:
    Worker() : guard_(io.get_executor()), thread_([this] { run(); }), thread_id_(thread_.get_id()) {}
    ~Worker() {
        io.stop();
        if (thread_.joinable()) thread_.join();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Lets the thread end once the io_context has no work left. False (and the io_context is
    // stopped) when that does not happen within the bound.
    bool drain() {
        guard_.reset();
        std::unique_lock lock(mutex_);
        bool idle = ended_cv_.wait_for(lock, kBound, [this] { return ended_; });
        lock.unlock();
        if (!idle) io.stop();
        thread_.join();
        return idle;
    }
    std::thread::id thread_id() const { return thread_id_; }

    asio::io_context io;

private:
    void run() {
        io.run();
        std::lock_guard lock(mutex_);
        ended_ = true;
        ended_cv_.notify_all();
    }

    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::mutex mutex_;
    std::condition_variable ended_cv_;
    bool ended_ = false;
    std::thread thread_;
    std::thread::id thread_id_;
};

}  // namespace test
