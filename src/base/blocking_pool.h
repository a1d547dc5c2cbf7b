#pragma once
// A pool of threads for blocking work (files, SQLite, hashing, certificates, compilation).
// Request tasks never block: they `co_await pool.run(fn)` and resume on their own executor.

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

namespace asio = boost::asio;

class BlockingPool {
public:
    // threads == 0 picks a default sized for blocking work.
    explicit BlockingPool(std::size_t threads = 0);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs fn on a pool thread; the awaiting coroutine resumes on its own executor with the result.
    // fn must not throw across this boundary (return a base::Result instead).
    template <typename F>
    asio::awaitable<std::invoke_result_t<F&>> run(F fn) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            co_await asio::co_spawn(pool_.get_executor(), run_void(fn), asio::use_awaitable);
        } else {
            std::optional<R> out;
            co_await asio::co_spawn(pool_.get_executor(), run_into(fn, out), asio::use_awaitable);
            co_return std::move(*out);
        }
    }

    asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

    // Stops taking work and waits for the threads (also done by the destructor).
    void join();

private:
    template <typename F, typename R>
    static asio::awaitable<void> run_into(F& fn, std::optional<R>& out) {
        out.emplace(fn());
        co_return;
    }
    template <typename F>
    static asio::awaitable<void> run_void(F& fn) {
        fn();
        co_return;
    }

    asio::thread_pool pool_;
};

}  // namespace base
