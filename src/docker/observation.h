#pragma once
// The latest poll result of one agent, and the JSON view the administration API answers with.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "docker/inventory.h"
#include "json/value.h"

namespace docker {

struct Observation {
    std::string agent_id;
    // True exactly when `inventory` is set and `error` is not.
    bool ok = false;
    // When the poll began, wall-clock milliseconds since the Unix epoch (0 before it).
    std::uint64_t checked_at_unix_ms = 0;
    // The failure with its causes joined by ": ".
    std::optional<std::string> error;
    // Shared, never changed once stored: copies of the observations cost no inventory copy.
    std::shared_ptr<const Inventory> inventory;

    static Observation success(std::string agent_id, std::uint64_t checked_at, Inventory inventory);
    static Observation failure(std::string agent_id, std::uint64_t checked_at, std::string error);
};

// Agent id to its observation, in byte order of the id.
using Observations = std::map<std::string, Observation, std::less<>>;

// Wall-clock milliseconds since the Unix epoch: 0 before it, saturating.
std::uint64_t unix_ms_now();

// The observations as the JSON array the Docker endpoints answer: one object per observation,
// members in byte order (`agent_id`, `checked_at_unix_ms`, `error`, `inventory`, `ok`).
boost::json::value observations_view(const std::vector<Observation>& observations);

}  // namespace docker
