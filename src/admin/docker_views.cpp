/*
 * Relates Docker assignments to their generated pools for the admin views. Both functions derive
 * the pool id from the agent id and the service key through docker::generated_id, so their results
 * can be joined on that id.
 */
#include "admin/docker_views.h"

#include <set>
#include <string>

#include "balance/pool.h"
#include "docker/generate.h"

namespace admin {

// Collects the ids of configured assignments first, then keeps the snapshot's pools whose names
// are among them. Disabled assignments get a route too, so a route may name a pool that is not in
// pools.
DockerRuntimeViews docker_runtime_views(const config::Snapshot& snapshot) {
    DockerRuntimeViews out;
    std::set<std::string, std::less<>> generated;
    for (const auto& agent : snapshot.config->docker_agents.agents) {
        for (const auto& assignment : agent.assignments) {
            std::string pool_id = docker::generated_id(agent.id, assignment.service_key);
            boost::json::object route;
            route["agent_id"] = agent.id;
            route["pool_id"] = pool_id;
            route["service_key"] = assignment.service_key;
            out.pool_routes.push_back(std::move(route));
            generated.insert(std::move(pool_id));
        }
    }
    for (const auto& handle : snapshot.pools) {
        // A handle that yields no pool is skipped before its name is read.
        const balance::Pool* pool = balance::pool_of(handle.get());
        if (pool && generated.contains(pool->name())) out.pools.push_back(pool->view());
    }
    return out;
}

boost::json::object backend_pool_domains(const config::Config& document) {
    boost::json::object out;
    for (const auto& agent : document.docker_agents.agents) {
        for (const auto& assignment : agent.assignments) {
            if (!assignment.enabled) continue;
            const auto hosts = docker::assignment_hosts(assignment, agent.base_domain);
            // The emptiness test also guards front() below.
            if (!hosts || hosts->empty()) continue;
            out[docker::generated_id(agent.id, assignment.service_key)] = hosts->front();
        }
    }
    return out;
}

}  // namespace admin
