/*
 * Drives the manager from a background loop: each cycle refreshes the observations and, if they
 * changed, asks the host to reconcile, then the loop pauses. Cancellation ends it during a refresh
 * or a pause.
 */
#include "docker/poll.h"

#include "base/logging.h"
#include "base/timeout.h"

namespace docker {
namespace asio = boost::asio;

namespace {

// One cycle; false when the shutdown cut it short.
asio::awaitable<bool> cycle(PollHost& host, Manager& manager, const Fetch& fetch,
                            const base::CancellationToken& shutdown) {
    Settings settings = host.docker_settings();
    // With no agents configured but observations still stored, the refresh must run once more to
    // drop them.
    if (settings.agents.empty() && manager.view().empty()) co_return true;
    auto refreshed = co_await manager.refresh(std::move(settings), false, fetch, shutdown);
    if (!refreshed) co_return false;
    if (!refreshed->changed) co_return true;
    auto reconciled = co_await host.reconcile_observations();
    if (!reconciled) {
        // A failed reconcile is only logged and the cycle still counts as whole, so polling goes
        // on.
        base::logging::get("zel_gate::docker")
            ->warn("Docker discovery reconcile failed error={}", reconciled.error().joined());
    }
    co_return true;
}

}  // namespace

asio::awaitable<void> poll_loop(std::weak_ptr<PollHost> weak, std::shared_ptr<Manager> manager, Fetch fetch,
                                base::CancellationToken shutdown, PollOptions options) {
    while (!shutdown.is_cancelled()) {
        {
            // The strong reference lives only inside this block, so the pause does not keep the
            // host alive.
            const auto host = weak.lock();
            if (!host) co_return;
            const bool whole = co_await cycle(*host, *manager, fetch, shutdown);
            if (!whole) co_return;
        }
        if (!co_await base::sleep_unless_cancelled(options.pause, shutdown)) co_return;
    }
}

}  // namespace docker
