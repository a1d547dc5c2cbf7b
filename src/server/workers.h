#pragma once
// The worker threads: one io_context per thread. A connection, its requests and everything they
// await stay on the worker that accepted it, so per-worker state needs no lock.

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace server {

namespace asio = boost::asio;

class Workers {
public:
    // threads == 0: one per hardware thread.
    explicit Workers(std::size_t threads = 0);
    ~Workers();  // stops and joins
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    std::size_t size() const { return contexts_.size(); }
    asio::io_context& context(std::size_t i) { return *contexts_[i]; }
    asio::any_io_executor executor(std::size_t i) { return contexts_[i]->get_executor(); }

    // Starts one thread per context; they run until stop().
    void start();
    // Lets the contexts run out of work and stops them.
    void stop();
    // Waits for the threads (after stop(), or once every context has run out of work).
    void join();

private:
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::vector<std::thread> threads_;
};

}  // namespace server
