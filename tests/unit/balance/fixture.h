/*
 * Turns bare member records into a ready balance::Pool. The pool helper pairs each record with a
 * backend that carries just the same id and hands both lists to Pool::create.
 */
#pragma once
// Pools built from member records for the balancer's tests; no clients behind the members.

#include <memory>
#include <string>
#include <vector>

#include "balance/pool.h"

namespace balance_test {

inline vhost::PoolMember member(std::string id, std::uint16_t weight = 1) {
    vhost::PoolMember m;
    m.id = std::move(id);
    m.url = "http://" + m.id + ".internal:80";
    m.weight = weight;
    return m;
}

// Health checks off: members are selectable at once.
inline balance::Settings settings(balance::Algorithm algorithm = balance::Algorithm::least_connections) {
    balance::Settings s;
    s.algorithm = algorithm;
    s.health_check.mode = balance::HealthMode::off;
    // Without a slow start, weights count in full from the first pick.
    s.slow_start_seconds = 0;
    return s;
}

inline std::shared_ptr<balance::Pool> pool(const std::vector<vhost::PoolMember>& members,
                                           const balance::Settings& s = settings(), std::string name = "web",
                                           balance::SteadyClock::time_point now = balance::SteadyClock::now()) {
    std::vector<std::shared_ptr<const config::CompiledBackend>> backends;
    // Pool::create refuses lists of different length, so the backends are built one per member, in
    // the same order.
    for (const auto& m : members) {
        auto b = std::make_shared<config::CompiledBackend>();
        b->id = m.id;
        backends.push_back(b);
    }
    auto created = balance::Pool::create(std::move(name), s, members, backends, now);
    // A refused pool becomes null, and the tests use the result unchecked, so the member list must
    // not be empty.
    return created ? *created : nullptr;
}

}  // namespace balance_test
