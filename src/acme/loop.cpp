/*
 * Starts due renewals one at a time from a timed loop. Each pass works on a copy of the configured
 * certificates, prunes stale states, then tries due records in configuration order until one
 * starts or the job slot proves busy. The loop holds the host weakly while it waits, so a sleeping
 * loop does not keep it alive.
 */
#include "acme/loop.h"

#include <algorithm>
#include <limits>

#include "acme/deploy.h"
#include "acme/manager.h"
#include "base/race.h"
#include "base/saturating.h"

namespace acme {

namespace {

constexpr std::int64_t kHorizon = 86400;
constexpr std::int64_t kRefusedRetry = 3600;

// True when the token was cancelled before `delay` passed.
asio::awaitable<bool> cancelled_during(const base::CancellationToken& shutdown,
                                       std::chrono::steady_clock::duration delay) {
    const auto ended = co_await base::run_until(base::Until::after(delay), shutdown.cancelled());
    co_return ended != base::Ended::deadline;
}

}  // namespace

asio::awaitable<void> renewal_pass(std::shared_ptr<Host> host, std::int64_t now) {
    const auto& manager = host->acme_manager();
    // A copy, because the published configuration may be replaced while the pass waits on renew or
    // persist.
    const std::vector<tls::Certificate> records = host->published()->config->tls.certificates;
    manager->update_renewals([&](Renewals& renewals) {
        std::erase_if(renewals, [&](const auto& entry) {
            return std::none_of(records.begin(), records.end(),
                                [&](const tls::Certificate& record) { return record.id == entry.first; });
        });
    });
    const Renewals states = manager->renewal_view();
    for (const auto& record : records) {
        if (!record.issuer || !record.issuer->auto_renew) continue;
        const auto state = states.find(record.id);
        // A record without a state is due at once. So is one whose check lies over a day ahead, so
        // that a wrong clock cannot postpone it for long: at now = 1000000, 1086400 still waits
        // but 1086401 is due.
        const bool due = state == states.end() || state->second.next_check <= now ||
                         state->second.next_check > base::saturating_add(now, kHorizon);
        if (!due) continue;
        auto started = co_await manager->renew(host, record.id, false, true, std::string(kRenewalActor));
        if (started) co_return;
        // A busy slot is no failure of this certificate: its state stays unchanged and it remains
        // due for the next pass.
        if (started.error().code == Code::job_busy) co_return;
        // The refusal counts as a failed attempt; what earlier renewals observed is kept.
        manager->update_renewals([&](Renewals& renewals) {
            RenewalState& state = renewals[record.id];
            state.last_checked = now;
            state.next_check = base::saturating_add(now, kRefusedRetry);
            // The counter stops at its maximum instead of wrapping to 0.
            if (state.failures < std::numeric_limits<std::uint32_t>::max()) ++state.failures;
            state.status = name(JobStatus::failed);
            state.message = name(started.error().code);
        });
        // Saved after each refusal; the pass then moves on, so one refused certificate does not
        // block those behind it.
        co_await manager->persist(host->acme_store());
    }
}

asio::awaitable<void> renewal_loop(std::weak_ptr<Host> weak, base::CancellationToken shutdown, LoopTiming timing) {
    if (!timing.now) timing.now = unix_now;
    auto delay = timing.first_delay;
    // The guard avoids a modulo by zero; with 300 the extra delay is 0 to 299 seconds.
    if (timing.first_jitter_seconds > 0) delay += std::chrono::seconds(random16() % timing.first_jitter_seconds);
    const bool stopped = co_await cancelled_during(shutdown, delay);
    if (stopped) co_return;
    while (true) {
        {
            auto host = weak.lock();
            if (!host) co_return;
            co_await renewal_pass(std::move(host), timing.now());
        }
        const bool ended = co_await cancelled_during(shutdown, timing.interval);
        if (ended) co_return;
    }
}

}  // namespace acme
