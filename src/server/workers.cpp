/*
 * Builds one io_context per worker up front, runs each on its own thread after start(), and ends
 * them with stop() and then join(), as the destructor does.
 */
#include "server/workers.h"

#include "base/worker.h"

namespace server {

Workers::Workers(std::size_t threads) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    contexts_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        // One thread runs each context: tells asio it may skip cross-thread hand-offs.
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        // Keeps run() from returning while its context has no work yet.
        guards_.emplace_back(contexts_.back()->get_executor());
    }
}

Workers::~Workers() {
    stop();
    join();
}

void Workers::start() {
    if (!contexts_.empty()) base::worker_set_started();
    for (std::size_t i = 0; i < contexts_.size(); ++i) {
        threads_.emplace_back([c = contexts_[i].get(), i] {
            base::set_current_worker(i);
            c->run();
        });
    }
}

void Workers::stop() {
    guards_.clear();
    for (auto& ctx : contexts_) ctx->stop();
}

void Workers::join() {
    // A repeated join() finds no threads left and does not report the set as joined again.
    const bool started = !threads_.empty();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
    if (started) base::worker_set_joined();
}

}  // namespace server
