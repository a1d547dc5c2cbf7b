// Stage 3 of serve: the run loop and the graceful shutdown.

#include <algorithm>
#include <optional>
#include <vector>

#include "base/deadline.h"
#include "base/logging.h"
#include "base/race.h"
#include "main/serve_stages.h"

namespace cli {

namespace {

// Whichever of the two waits ends first decides; the other is then stopped.
struct FirstEnd {
    base::CancellationToken decided;
    std::optional<base::Status> outcome;

    void decide(base::Status status) {
        if (outcome) return;
        outcome = std::move(status);
        decided.cancel();
    }
};

asio::awaitable<void> signal_arrives(asio::awaitable<base::Status> signal, FirstEnd& first) {
    first.decide(co_await std::move(signal));
}

asio::awaitable<void> a_listener_ends(base::JoinSet& listeners, FirstEnd& first) {
    auto ended = co_await listeners.join_next();
    // A wait stopped because the signal came first takes no result: the shutdown joins them all.
    if (first.decided.is_cancelled()) co_return;
    if (!ended) {
        first.decide(base::fail("all listeners stopped"));
    } else if (!*ended) {
        first.decide(std::move(*ended));
    } else {
        first.decide(base::fail("listener stopped unexpectedly"));
    }
}

}  // namespace

asio::awaitable<base::Status> wait_for_stop(base::JoinSet& listeners, asio::awaitable<base::Status> signal) {
    FirstEnd first;
    std::vector<asio::awaitable<void>> waits;
    waits.push_back(signal_arrives(std::move(signal), first));
    waits.push_back(a_listener_ends(listeners, first));
    co_await base::run_all_until(base::Until::cancelled(first.decided), std::move(waits));
    co_return std::move(first.outcome).value_or(base::Status{});
}

asio::awaitable<void> shut_down(runtime::App& app, base::JoinSet& listeners, const std::filesystem::path& data_dir,
                                std::chrono::steady_clock::duration grace) {
    // 1.-2. Every listener drains its connections within its own bound.
    app.shutdown.cancel();
    while (co_await listeners.join_next()) {
    }

    // 3. Tracked background tasks, for at most the grace period.
    app.tasks.close();
    co_await app.tasks.wait(grace);

    // The access log: no exchange is left to finish, so the sink task writes what is queued,
    // for at most the grace period.
    co_await app.logs->stop(grace);

    // 4. Configuration updates (and certificate reloads) in flight, without a time limit.
    if (auto all = co_await app.update_permits->acquire(runtime::kUpdatePermits)) all->release();

    // 5. The response cache handoff: the cold worker first finishes what is queued (a purge
    // answered before the stop is on disk after it), then the hot objects move to disk, least
    // recently used first, within the budget.
    std::error_code ec;
    const bool managed_update = std::filesystem::is_regular_file(data_dir / ".managed-update", ec);
    const auto budget =
        managed_update ? std::max<std::chrono::steady_clock::duration>(grace, std::chrono::seconds(90)) : grace;
    const auto deadline = base::deadline_after(budget);
    const auto& response_cache = app.components.cache;
    co_await response_cache->cold_drained(deadline);
    ::cache::Cache::Flushed flushed;
    if (managed_update) {
        flushed = co_await response_cache->flush_hot_to_cold_for_update(deadline);
    } else {
        flushed = co_await response_cache->flush_hot_to_cold(deadline);
    }
    log_cache_handoff(managed_update, flushed.finished, flushed.moved);

    // 6. The store.
    co_await app.store.close();
}

void log_cache_handoff(bool managed_update, bool finished, std::uint64_t moved) {
    const auto log = base::logging::get("zel_gate");
    if (managed_update) {
        if (!finished) {
            log->warn("managed-update hot-to-cold cache handoff exceeded its shutdown budget");
        } else if (moved > 0) {
            log->info("managed update moved hot cache objects to cold storage moved={}", moved);
        }
    } else if (!finished) {
        log->warn("cold-cache shutdown flush exceeded graceful shutdown timeout");
    } else if (moved > 0) {
        log->info("flushed hot cache objects to cold storage before shutdown moved={}", moved);
    }
}

}  // namespace cli
