#include "main/serve_command.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "balance/health.h"
#include "base/deadline.h"
#include "base/logging.h"
#include "base/race.h"
#include "main/serve_stages.h"
#include "main/stop_signals.h"

namespace cli {

namespace {

// One worker per CPU this process may run on (`taskset -c 0` gives one).
std::size_t cpus_in_affinity_mask() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// The pools of the published configuration, for the health loop; never keeps the application
// state alive.
class PublishedPools final : public balance::PoolSource {
public:
    explicit PublishedPools(std::weak_ptr<runtime::App> app) : app_(std::move(app)) {}
    std::vector<std::shared_ptr<balance::Pool>> current_pools() const override {
        std::vector<std::shared_ptr<balance::Pool>> pools;
        const auto app = app_.lock();
        if (!app) return pools;
        const auto snapshot = app->load();
        if (!snapshot) return pools;
        for (const auto& handle : snapshot->pools) {
            if (auto pool = std::dynamic_pointer_cast<balance::Pool>(handle)) pools.push_back(std::move(pool));
        }
        return pools;
    }

private:
    std::weak_ptr<runtime::App> app_;
};

// The first stop signal; its number goes to `number`.
asio::awaitable<base::Status> shutdown_signal(asio::signal_set& signals, int& number) {
    auto [ec, received] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return base::fail("waiting for a shutdown signal failed: {}", ec.message());
    number = received;
    co_return base::Status{};
}

std::string_view signal_name(int number) {
    switch (number) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
}

// A further stop signal during the shutdown changes nothing: the shutdown runs all its steps and
// the first outcome stays. Each one gets a line, so whoever sent it sees why the process goes on.
asio::awaitable<void> note_further_signals(asio::signal_set& signals,
                                           std::chrono::steady_clock::time_point drain_ends) {
    for (;;) {
        auto [ec, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;  // the shutdown is over
        const auto left =
            std::max(drain_ends - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
        base::logging::get("zel_gate")
            ->info("graceful shutdown already under way; the signal changes nothing signal={} drain_left_secs={}",
                   signal_name(number), std::chrono::ceil<std::chrono::seconds>(left).count());
    }
}

asio::awaitable<void> shut_down_then(runtime::App& app, base::JoinSet& listeners, const std::filesystem::path& data_dir,
                                     std::chrono::steady_clock::duration grace, base::CancellationToken done) {
    co_await shut_down(app, listeners, data_dir, grace);
    done.cancel();
}

}  // namespace

asio::awaitable<base::Status> run(std::filesystem::path data_dir, update_check::Config update_check,
                                  net::SocketAddress admin_listen, ServeOptions options, settings::StartupLocks locks,
                                  base::BlockingPool& pool, ServeObserver observer, runtime::Components components) {
    const auto control = co_await asio::this_coro::executor;
    // Installed before anything else and kept to the return: a stop signal during the start-up
    // waits for the run loop, which then stops the server gracefully. SIGHUP (a closing terminal,
    // log rotation) stops it like SIGTERM instead of killing it with the hot cache unsaved.
    std::optional<asio::signal_set> signals(std::in_place, control, SIGINT, SIGTERM, SIGHUP);
    release_stop_signals();
    auto started = co_await start_up(data_dir, admin_listen, options, locks, std::move(components), pool);
    if (!started) co_return std::unexpected(std::move(started.error()));

    // The state's background tasks start with it, before any listener is bound, in this order:
    // active health checks of the backend pools, ACME renewals (from a few minutes after
    // start-up), Docker discovery; then the first release check. Nothing waits for them.
    const auto pools = std::make_shared<const PublishedPools>(started->app);
    started->app->tasks.spawn(control, balance::health_loop(pools, started->app->shutdown.child()));
    started->app->start_renewal_loop(control);
    started->app->start_docker_polling(control);
    started->app->start_update_check(control, std::move(update_check));
    if (const char* staging = std::getenv("ZEL_GATE_ACME_STAGING_URL"); staging && *staging) {
        base::logging::get("zel_gate::acme")
            ->warn(
                "ZEL_GATE_ACME_STAGING_URL replaces the ACME staging directory; it exists for testing against a "
                "local ACME server url={}",
                staging);
    }
    server::Workers workers(cpus_in_affinity_mask());
    workers.start();
    base::JoinSet listeners;
    if (auto bound = bind_and_spawn(*started, options, data_dir.string(), workers, control, listeners, stdout);
        !bound) {
        started->app->shutdown.cancel();
        co_await started->app->store.close();
        if (started->database_file == base::files::DatabaseFile::created) forget_new_store(data_dir);
        workers.stop();
        workers.join();
        co_return std::unexpected(std::move(bound.error()));
    }

    if (observer) observer(started->app);
    int stop_signal = 0;
    base::Status outcome = co_await wait_for_stop(listeners, shutdown_signal(*signals, stop_signal));

    const auto grace = base::saturating_seconds(options.shutdown_timeout_secs);
    const auto log = base::logging::get("zel_gate");
    log->info("graceful shutdown started reason={} open_connections={} timeout_secs={}",
              stop_signal != 0 ? signal_name(stop_signal) : std::string_view("failure"),
              started->app->metrics->active_connections.load(std::memory_order_relaxed), options.shutdown_timeout_secs);
    {
        base::CancellationToken done;
        std::vector<asio::awaitable<void>> steps;
        steps.push_back(shut_down_then(*started->app, listeners, data_dir, grace, done));
        steps.push_back(note_further_signals(*signals, std::chrono::steady_clock::now() + grace));
        co_await base::run_all_until(base::Until::cancelled(done), std::move(steps));
    }
    workers.stop();
    workers.join();
    started->app.reset();
    started->lock.release();
    // Removing the last handler restores the default action, which would let a late signal
    // kill the exiting process: the signals stay ignored until the exit.
    signals.reset();
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    log->info("graceful shutdown finished");
    co_return outcome;
}

}  // namespace cli
