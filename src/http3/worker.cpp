/*
 * Takes over the bound socket and winds the worker down in stages: refuse new connections, drain
 * the open ones, close those left after the timeout, then stop receiving. stopped_ is set only at
 * the end, so run() can still deliver packets to connections during both waits.
 */
#include "http3/worker.h"

#include <chrono>
#include <vector>

#include "base/race.h"
#include "http3/connection.h"
#include "http3/request.h"
#include "http3/stop_requested.h"

namespace http3 {

Worker::Worker(asio::io_context& io, base::UniqueFd fd, int family, std::shared_ptr<const Shared> shared)
    : io_(io), socket_(io), family_(family), shared_(std::move(shared)) {
    boost::system::error_code ec;
    socket_.assign(family == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd.release(), ec);
    socket_.non_blocking(true, ec);
}

asio::awaitable<void> Worker::watch_shutdown(std::shared_ptr<Worker> self) {
    co_await shared_->services.shutdown.cancelled();
    accepting_ = false;
    // GOAWAY on every connection; each closes once its requests ended.
    std::vector<std::shared_ptr<Connection>> open;
    // forget() erases from connections_, so the calls run over a copy: a connection leaving the
    // map meanwhile cannot invalidate the iteration.
    for (auto& [ptr, conn] : connections_) open.push_back(conn);
    for (auto& conn : open) conn->begin_drain();
    auto wait_idle = [](std::shared_ptr<Worker> w) -> asio::awaitable<void> {
        while (!w->connections_.empty()) {
            co_await w->idle_.wait();
            // When the time limit cancels the wait, connections may remain; without this test the
            // loop would wait again.
            const bool stop = co_await stop_requested();
            if (stop) co_return;
        }
    };
    co_await base::run_until(base::Until::after(shared_->services.shutdown_timeout), wait_idle(self));
    open.clear();
    for (auto& [ptr, conn] : connections_) open.push_back(conn);
    for (auto& conn : open) conn->close_now(kH3NoError, "shutdown");
    open.clear();
    co_await base::run_until(base::Until::after(std::chrono::seconds(1)), wait_idle(self));
    // Set before the cancel, because run() tests it as soon as its wait wakes.
    stopped_ = true;
    boost::system::error_code ec;
    socket_.cancel(ec);
}

}  // namespace http3
