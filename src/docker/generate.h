#pragma once
// The vhosts generated from the agents' observations: one per enabled assignment whose service
// is observed with a reachable published port. Each is written as a vhost record and read back
// with the ordinary vhost reader, so it obeys every rule a configured vhost does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "docker/observation.h"
#include "model/config/document.h"
#include "model/vhost/vhost.h"
#include "net/address.h"

namespace docker {

// "docker-" + the agent's slug + "-" + 12 hexadecimal digits of SHA-256(agent id, 0, key).
std::string generated_id(std::string_view agent_id, std::string_view service_key);

// The published port of `service` that serves `target`: an exact binding first, then an empty
// or unspecified one of the target's family.
std::optional<std::uint16_t> port_for_ip(const Service& service, const net::IpAddress& target);

// The configured document with the generated vhosts appended after its own, in agent and
// assignment order. A target the backend address policy refuses fails the whole operation.
base::Result<config::Config> effective_config(config::Config document, const Observations& observations);

// An agent whose observations generated no vhost because of what it reported.
struct Skipped {
    std::string agent_id;
    std::string error;
    friend bool operator==(const Skipped&, const Skipped&) = default;
};

struct AgentVhosts {
    std::string agent_id;
    std::vector<vhost::Vhost> vhosts;
};

// What the observations generate for `document`, per agent in document order. Unlike
// `effective_config`, an agent whose selected target the address policy refuses is left out
// and listed in `skipped`; errors of the document's own assignments still fail.
struct Generation {
    std::vector<AgentVhosts> agents;
    std::vector<Skipped> skipped;

    bool empty() const;
};
base::Result<Generation> generate(const config::Config& document, const Observations& observations);

}  // namespace docker
