#pragma once
// The background polling of the Docker agents: a cycle polls the agents that are due and, when
// anything changed, has the host republish its configuration with the generated vhosts; the next
// cycle starts 5 s after the end of the previous one.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/error.h"
#include "docker/manager.h"

namespace docker {

// What the polling needs of the process state. The loop keeps it only weakly between cycles.
class PollHost {
public:
    virtual ~PollHost() = default;
    // The `docker_agents` section of the configuration in force.
    virtual Settings docker_settings() const = 0;
    // Recompiles and republishes the configuration with the current observations.
    virtual boost::asio::awaitable<base::Status> reconcile_observations() = 0;
};

struct PollOptions {
    std::chrono::steady_clock::duration pause = std::chrono::seconds(5);
};

// Runs until `shutdown` is cancelled or the host is gone. A cycle cut short by the shutdown
// stores and reconciles nothing.
boost::asio::awaitable<void> poll_loop(std::weak_ptr<PollHost> host, std::shared_ptr<Manager> manager, Fetch fetch,
                                       base::CancellationToken shutdown, PollOptions options = {});

}  // namespace docker
