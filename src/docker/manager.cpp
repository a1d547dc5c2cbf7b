/*
 * Decides which agents are due, polls them concurrently and merges the answers into the stored
 * map. A refresh works from a snapshot taken under the lock, awaits the polls without it, then
 * locks again to drop, store and list in one step. Readers therefore see the map either before or
 * after a merge, never halfway.
 */
#include "docker/manager.h"

#include <limits>
#include <set>
#include <string_view>

#include "base/race.h"

namespace docker {
namespace asio = boost::asio;

namespace {

// An interval too long to express in milliseconds becomes the maximum instead of wrapping to a
// short one.
std::uint64_t saturating_ms(std::uint64_t seconds) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    return seconds > max / 1000 ? max : seconds * 1000;
}

// `out` and `fetch` are references, so the caller must keep both alive until this coroutine ends.
asio::awaitable<void> poll_into(std::optional<Observation>& out, const Fetch& fetch, Agent agent) {
    out.emplace(co_await fetch(std::move(agent)));
}

}  // namespace

bool due(const Agent& agent, const Observations& stored, std::uint64_t now_ms, bool force) {
    if (!agent.enabled) return false;
    if (force) return true;
    const auto it = stored.find(agent.id);
    if (it == stored.end()) return true;
    const std::uint64_t checked = it->second.checked_at_unix_ms;
    // A clock that was set back counts as no time elapsed; the unsigned subtraction would
    // otherwise wrap to a huge value. With a 30 s interval, 29999 ms is not yet due and 30000 ms
    // is.
    const std::uint64_t elapsed = checked > now_ms ? 0 : now_ms - checked;
    return elapsed >= saturating_ms(agent.poll_interval_seconds);
}

Manager::Manager(Clock clock) : clock_(std::move(clock)) {}

Observations Manager::snapshot() const {
    std::lock_guard lock(mutex_);
    return observations_;
}

std::vector<Observation> Manager::view() const {
    std::lock_guard lock(mutex_);
    return listed();
}

// Takes no lock itself: callers already hold the mutex, which is not recursive.
std::vector<Observation> Manager::listed() const {
    std::vector<Observation> out;
    out.reserve(observations_.size());
    for (const auto& [id, observation] : observations_) out.push_back(observation);
    return out;
}

asio::awaitable<std::optional<Refreshed>> Manager::refresh(Settings settings, bool force, Fetch fetch,
                                                           base::CancellationToken stop) {
    // Read once, so that every agent is judged against the same moment.
    const std::uint64_t now = clock_();
    const Observations stored = snapshot();
    std::vector<Agent> due_agents;
    for (const auto& agent : settings.agents) {
        if (due(agent, stored, now, force)) due_agents.push_back(agent);
    }

    // Sized in full beforehand because each poll keeps a reference to its slot; growing the vector
    // would leave those dangling.
    std::vector<std::optional<Observation>> results(due_agents.size());
    if (!due_agents.empty()) {
        std::vector<asio::awaitable<void>> polls;
        polls.reserve(due_agents.size());
        for (std::size_t i = 0; i < due_agents.size(); ++i) {
            polls.push_back(poll_into(results[i], fetch, std::move(due_agents[i])));
        }
        const auto ended = co_await base::run_all_until(base::Until::cancelled(stop), std::move(polls));
        if (ended != base::Ended::completed) co_return std::nullopt;
    }

    // The views point into `settings.agents`, as the ids in `due_agents` have been moved away.
    std::set<std::string_view> enabled;
    for (const auto& agent : settings.agents) {
        if (agent.enabled) enabled.insert(agent.id);
    }
    Refreshed out;
    std::lock_guard lock(mutex_);
    const std::size_t before = observations_.size();
    std::erase_if(observations_, [&](const auto& entry) { return !enabled.contains(entry.first); });
    out.changed = observations_.size() != before;
    for (auto& result : results) {
        if (!result) continue;
        // Copied first, because the same call below moves the whole observation.
        std::string id = result->agent_id;
        observations_.insert_or_assign(std::move(id), std::move(*result));
        out.changed = true;
    }
    out.observations = listed();
    co_return out;
}

}  // namespace docker
