/*
 * Builds the two kinds of poll result, reads the wall clock they are stamped with, and renders
 * stored results as JSON. The two factories keep `ok`, `error` and `inventory` consistent, so
 * observations should be made through them.
 */
#include "docker/observation.h"

#include <chrono>
#include <limits>

namespace docker {

Observation Observation::success(std::string agent_id, std::uint64_t checked_at, Inventory inventory) {
    Observation out;
    out.agent_id = std::move(agent_id);
    out.ok = true;
    out.checked_at_unix_ms = checked_at;
    out.inventory = std::make_shared<const Inventory>(std::move(inventory));
    return out;
}

// `ok` stays false and `inventory` null from the defaults.
Observation Observation::failure(std::string agent_id, std::uint64_t checked_at, std::string error) {
    Observation out;
    out.agent_id = std::move(agent_id);
    out.checked_at_unix_ms = checked_at;
    out.error = std::move(error);
    return out;
}

std::uint64_t unix_ms_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() <= 0) return 0;
    // Floating point keeps the unit conversion from overflowing an integer; the final cast drops
    // any fraction of a millisecond.
    const auto ms = std::chrono::duration_cast<std::chrono::duration<long double, std::milli>>(since).count();
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // Tested before the cast, since converting an out-of-range floating value to an integer is
    // undefined.
    if (ms >= static_cast<long double>(max)) return max;
    return static_cast<std::uint64_t>(ms);
}

boost::json::value observations_view(const std::vector<Observation>& observations) {
    boost::json::array out;
    out.reserve(observations.size());
    for (const auto& observation : observations) {
        boost::json::object entry;
        // Boost.JSON objects keep insertion order, so the order of these assignments is the member
        // order of the output.
        entry["agent_id"] = observation.agent_id;
        entry["checked_at_unix_ms"] = observation.checked_at_unix_ms;
        if (observation.error) {
            entry["error"] = *observation.error;
        } else {
            // Written as null rather than left out, so every entry has the same five members.
            entry["error"] = nullptr;
        }
        if (observation.inventory) {
            entry["inventory"] = json::to_value(*observation.inventory);
        } else {
            entry["inventory"] = nullptr;
        }
        entry["ok"] = observation.ok;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace docker
