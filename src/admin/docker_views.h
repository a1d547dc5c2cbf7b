#pragma once
// What the Docker endpoints and the status payload show of the Docker agents beside their
// observations: the pools generated for assignments, the assignment-to-pool routes and the
// primary host name of each generated pool.

#include <vector>

#include "balance/view.h"
#include "config/snapshot.h"
#include "json/value.h"

namespace admin {

struct DockerRuntimeViews {
    // The pool views of the snapshot's pools generated for Docker assignments, in snapshot order.
    std::vector<balance::PoolView> pools;
    // One {agent_id, pool_id, service_key} per assignment of every agent, in configuration order.
    boost::json::array pool_routes;
};
DockerRuntimeViews docker_runtime_views(const config::Snapshot& snapshot);

// Generated pool id to the primary host name of its enabled assignment (a later assignment with
// the same id wins); assignments whose host names are invalid are left out.
boost::json::object backend_pool_domains(const config::Config& document);

}  // namespace admin
