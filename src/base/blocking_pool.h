#pragma once
// A pool of threads for blocking work (files, SQLite, hashing, certificates, compilation).
// Request tasks never block: they `co_await pool.run(fn)` and resume on their own executor.

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

namespace asio = boost::asio;

namespace detail {
template <typename R>
struct JobResult {
    std::optional<R> result;
};
template <>
struct JobResult<void> {};
}  // namespace detail

class BlockingPool {
public:
    // threads == 0 picks a default sized for blocking work.
    explicit BlockingPool(std::size_t threads = 0);
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs fn on a pool thread; the awaiting coroutine resumes on its own executor with the result.
    // fn must not throw across this boundary (return a base::Result instead).
    //
    // Not a coroutine itself: the callable is moved into a heap job here, and only a shared_ptr
    // crosses into coroutine frames.
    //
    // Callers: build a closure that owns non-trivial state (strings, vectors, paths) as a named
    // local and pass it with std::move. g++ 12 destroys a closure temporary written inside a
    // co_await operand twice (e.g. `co_await pool.run([s] {...})` with a captured std::string).
    template <typename F>
    asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> run(F&& fn) {
        using Fn = std::decay_t<F>;
        using R = std::invoke_result_t<Fn&>;
        std::shared_ptr<Job<R>> job = std::make_shared<JobOf<Fn, R>>(Fn(std::forward<F>(fn)));
        return run_job<R>(pool_.get_executor(), std::move(job));
    }

    asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

    // Stops taking work and waits for the threads (also done by the destructor).
    void join();

private:
    template <typename R>
    struct Job : detail::JobResult<R> {
        virtual ~Job() = default;
        virtual void invoke() = 0;
    };
    template <typename F, typename R>
    struct JobOf final : Job<R> {
        explicit JobOf(F&& f) : fn(std::move(f)) {}
        void invoke() override {
            if constexpr (std::is_void_v<R>) {
                fn();
            } else {
                this->result.emplace(fn());
            }
        }
        F fn;
    };

    // The coroutine itself moves to a pool thread and back. Once it is posted home, the pool
    // thread touches nothing of the caller's executor again, so the caller's io_context may end
    // as soon as the coroutine does (a spawned task would release its work guard from the pool
    // thread after the caller had already resumed).
    template <typename R>
    static asio::awaitable<R> run_job(asio::thread_pool::executor_type ex, std::shared_ptr<Job<R>> job) {
        const auto home = co_await asio::this_coro::executor;
        co_await asio::post(asio::bind_executor(ex, asio::use_awaitable));
        std::exception_ptr failure;
        try {
            job->invoke();
        } catch (...) {
            failure = std::current_exception();
        }
        co_await asio::post(home, asio::use_awaitable);
        if (failure) std::rethrow_exception(failure);
        if constexpr (!std::is_void_v<R>) co_return std::move(*job->result);
    }

    asio::thread_pool pool_;
};

}  // namespace base
