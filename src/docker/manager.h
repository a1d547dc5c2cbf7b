#pragma once
// The latest observation of every agent, in memory only, and the refresh that polls the due
// agents side by side and stores what they returned. The mutex is held only to copy or to swap
// in results, never while an agent is polled.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "docker/observation.h"
#include "model/docker/settings.h"

namespace docker {

// One poll of one agent (docker::fetch, or a stand-in in tests).
using Fetch = std::function<boost::asio::awaitable<Observation>(Agent)>;
// Wall-clock milliseconds since the Unix epoch.
using Clock = std::function<std::uint64_t()>;

struct Refreshed {
    // Every stored observation after the refresh, ascending agent id.
    std::vector<Observation> observations;
    // False exactly when no agent was due and nothing was dropped.
    bool changed = false;
};

// Whether `agent` is polled now: enabled, and forced, never polled, or its interval passed.
bool due(const Agent& agent, const Observations& stored, std::uint64_t now_ms, bool force);

class Manager {
public:
    explicit Manager(Clock clock = &unix_ms_now);

    Observations snapshot() const;
    std::vector<Observation> view() const;

    // Polls the due agents of `settings` together, then drops the observations of agents not
    // enabled there and stores the results. When `stop` is cancelled before the polls end,
    // nothing is stored and the answer is empty.
    boost::asio::awaitable<std::optional<Refreshed>> refresh(Settings settings, bool force, Fetch fetch,
                                                             base::CancellationToken stop);

private:
    std::vector<Observation> listed() const;  // under the lock

    Clock clock_;
    mutable std::mutex mutex_;
    Observations observations_;
};

}  // namespace docker
