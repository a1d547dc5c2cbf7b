/*
 * Turns the assignments of enabled Docker agents into vhosts, using the last good inventory
 * observed for each agent. For each enabled assignment it finds the service by key, picks an
 * address and published port, applies the address policy, and builds a JSON record that the
 * ordinary vhost reader parses. Two entry points share this path and differ in how they treat a
 * refused address: one skips that agent and records why, the other fails as a whole. Agents
 * without a usable observation contribute nothing.
 */
#include "docker/generate.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/digest.h"
#include "base/hex.h"
#include "json/value.h"
#include "model/config/ip_policy.h"
#include "model/docker/settings.h"

namespace docker {
namespace {

constexpr std::size_t kSlugChars = 24;
// Six digest bytes print as 12 hex digits, so an id has at most 7 + 24 + 1 + 12 = 44 characters.
constexpr std::size_t kIdDigestBytes = 6;

bool slug_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The address a wildcard binding of the target's family stands for.
bool wildcard_for(std::string_view text, const net::IpAddress& target) {
    if (text.empty()) return true;
    return target.is_v4() ? text == "0.0.0.0" : text == "::";
}

// Wildcard, loopback and multicast addresses do not identify a host the proxy can reach, so a
// binding to one is not taken as a target by itself.
bool specific(const net::IpAddress& address) {
    return !address.is_unspecified() && !address.is_loopback() && !address.is_multicast();
}

struct Target {
    net::IpAddress ip;
    std::uint16_t port = 0;
};

// Pairs an address with the port the service publishes on it; empty when no binding covers that
// address.
std::optional<Target> at(const Service& service, const net::IpAddress& address) {
    const auto port = port_for_ip(service, address);
    if (!port) return std::nullopt;
    return Target{address, *port};
}

std::optional<Target> select_target(const Agent& agent, const Assignment& assignment, const Inventory& inventory,
                                    const Service& service) {
    // A configured address is final: if the service publishes no port on it, the result is empty
    // and the later choices are not tried. The agent default below behaves the same way.
    if (assignment.target_ip) return at(service, *assignment.target_ip);
    if (agent.default_target_ip) return at(service, *agent.default_target_ip);
    for (const auto& binding : service_bindings(service)) {
        const auto address = net::parse_ip_address(binding.bind_ip);
        if (address && specific(*address)) return Target{*address, binding.public_port};
    }
    if (auto primary = net::parse_ip_address(inventory.public_ip)) {
        if (auto target = at(service, *primary)) return target;
    }
    for (const auto& entry : inventory.addresses) {
        auto address = net::parse_ip_address(entry.ip);
        if (!address) continue;
        if (auto target = at(service, *address)) return target;
    }
    return std::nullopt;
}

std::string backend_url(BackendScheme scheme, const Target& target) {
    const std::string host = net::to_string(target.ip);
    // An IPv6 host needs brackets, or its colons would run into the port separator.
    return fmt::format("{}://{}:{}", scheme == BackendScheme::https ? "https" : "http",
                       target.ip.is_v6() ? "[" + host + "]" : host, target.port);
}

boost::json::value string_list(const std::vector<std::string>& items) {
    boost::json::array out;
    for (const auto& item : items) out.emplace_back(item);
    return out;
}

boost::json::value optional_text(const std::optional<std::string>& text) {
    if (text) return boost::json::value(*text);
    return nullptr;
}

// The vhost record of the generated vhost, read back with the vhost reader.
base::Result<vhost::Vhost> build_vhost(const Agent& agent, const Assignment& assignment, const Target& target,
                                       const std::vector<std::string>& hosts) {
    boost::json::object record;
    // The id depends only on the agent id and service key, so it stays the same when the target
    // address or port changes.
    record["id"] = generated_id(agent.id, assignment.service_key);
    record["frontend"] =
        boost::json::object{{"hosts", string_list(hosts)}, {"listener_ids", string_list(agent.listener_ids)}};
    record["certificate_id"] = optional_text(agent.certificate_id);
    record["force_ssl"] = assignment.force_ssl.value_or(false);
    record["websockets"] = assignment.websockets;
    boost::json::object member;
    member["id"] = "docker";
    member["url"] = backend_url(assignment.scheme, target);
    member["allow_private"] = true;
    member["preserve_host"] = assignment.preserve_host;
    // A prefix of full length, /32 or /128, admits exactly one address: the selected target.
    member["address_allowlist"] =
        boost::json::array{boost::json::value(net::to_string(target.ip) + (target.ip.is_v4() ? "/32" : "/128"))};
    record["backends"] = boost::json::array{std::move(member)};
    record["cache"] = boost::json::object{{"enabled", assignment.cache_enabled}};
    record["transform"] = boost::json::object{{"enabled", assignment.transform_enabled}};
    // The assignment's profile wins over the agent's; with neither, the field is an explicit null.
    record["acl_profile_id"] =
        optional_text(assignment.acl_profile_id ? assignment.acl_profile_id : agent.acl_profile_id);
    if (assignment.acl) {
        record["acl"] = json::to_value(*assignment.acl);
    } else {
        record["acl"] = nullptr;
    }
    record["proxy_timeouts"] = json::to_value(assignment.proxy_timeouts);
    record["load_balancing"] = boost::json::object{{"health_check", json::to_value(assignment.health_check)},
                                                   {"passive_health", json::to_value(assignment.passive_health)}};
    // Going through the reader makes a generated vhost subject to the same parsing as a configured
    // one, and a rejected record comes back as an error.
    auto vhost = json::from_value<vhost::Vhost>(boost::json::value(std::move(record)));
    if (!vhost) return base::fail(base::Error(vhost.error().text()).context("build Docker vhost"));
    return std::move(*vhost);
}

// The vhosts of one agent; `refused` tells a target the address policy refused (what the agent
// reported) from a fault of the configured assignment.
struct AgentOutcome {
    // When `refused` is set this holds the error that explains the refusal, so callers test the
    // flag before treating the error as fatal.
    base::Result<std::vector<vhost::Vhost>> vhosts;
    bool refused = false;
};

// Disabled assignments, services missing from the inventory and services without a usable target
// are passed over silently, since containers come and go. Any other problem ends the loop and
// drops the vhosts already built for this agent.
AgentOutcome agent_vhosts(const Agent& agent, const Inventory& inventory) {
    // Reserved: a vhost's move may copy, so a growing vector would copy every earlier one.
    std::vector<vhost::Vhost> out;
    out.reserve(agent.assignments.size());
    for (const auto& assignment : agent.assignments) {
        if (!assignment.enabled) continue;
        const auto service = std::find_if(inventory.services.begin(), inventory.services.end(),
                                          [&](const Service& s) { return s.key == assignment.service_key; });
        if (service == inventory.services.end()) continue;
        const auto target = select_target(agent, assignment, inventory, *service);
        if (!target) continue;
        // A single refused target gives up the whole agent, not just its assignment.
        if (auto refused = config::ip_policy(target->ip, true); !refused) {
            return {base::fail(std::move(refused.error()).context("Docker target IP is not usable as a backend")),
                    true};
        }
        auto hosts = assignment_hosts(assignment, agent.base_domain);
        // `refused` keeps its default of false here, which marks the error as a configuration
        // fault.
        if (!hosts) return {std::unexpected(std::move(hosts.error()))};
        auto vhost = build_vhost(agent, assignment, *target, *hosts);
        if (!vhost) return {std::unexpected(std::move(vhost.error()))};
        out.push_back(std::move(*vhost));
    }
    return {std::move(out)};
}

// Null unless the agent's latest observation succeeded and carries an inventory. The pointer is
// borrowed from `observations`, which must outlive its use.
const Inventory* observed(const Agent& agent, const Observations& observations) {
    const auto it = observations.find(agent.id);
    if (it == observations.end() || !it->second.ok || !it->second.inventory) return nullptr;
    return it->second.inventory.get();
}

}  // namespace

// Joins a readable slug and a short digest. Characters outside the slug set are dropped, so "a.b"
// becomes "ab"; agents whose slugs coincide are told apart by the digest, which covers the full
// ids.
std::string generated_id(std::string_view agent_id, std::string_view service_key) {
    std::string slug;
    for (char c : agent_id) {
        if (slug.size() == kSlugChars) break;
        if (slug_char(c)) slug.push_back(c);
    }
    if (slug.empty()) slug = "agent";
    std::string input(agent_id);
    // The separator keeps the boundary in the hash: without it, "ab" with "c" and "a" with "bc"
    // would give the same input.
    input.push_back('\0');
    input.append(service_key);
    const auto digest = base::sha256(std::string_view(input));
    return fmt::format("docker-{}-{}", slug,
                       base::to_hex(std::span<const std::uint8_t>(digest.data(), kIdDigestBytes)));
}

std::optional<std::uint16_t> port_for_ip(const Service& service, const net::IpAddress& target) {
    const auto bindings = service_bindings(service);
    // Exact addresses are searched first, so list order cannot let a wildcard win: with a wildcard
    // on 8080 listed before the target's own address on 9090, the result is 9090.
    for (const auto& binding : bindings) {
        const auto address = net::parse_ip_address(binding.bind_ip);
        if (address && address->family == target.family && !address->is_unspecified() && *address == target) {
            return binding.public_port;
        }
    }
    for (const auto& binding : bindings) {
        // The second pass takes the first wildcard of the target's family, and parses the trimmed
        // text so that a padded address still matches.
        const std::string_view text = base::trim_ascii(binding.bind_ip);
        if (wildcard_for(text, target)) return binding.public_port;
        const auto address = net::parse_ip_address(text);
        if (address && *address == target) return binding.public_port;
    }
    return std::nullopt;
}

bool Generation::empty() const {
    // An agent may be listed with no vhosts, so each list is checked; skipped agents do not count.
    return std::all_of(agents.begin(), agents.end(), [](const AgentVhosts& a) { return a.vhosts.empty(); });
}

// A refused target costs only its own agent, which is recorded with the reason, while a
// configuration fault fails the whole call.
base::Result<Generation> generate(const config::Config& document, const Observations& observations) {
    Generation out;
    if (observations.empty()) return out;
    for (const auto& agent : document.docker_agents.agents) {
        if (!agent.enabled) continue;
        const Inventory* inventory = observed(agent, observations);
        if (!inventory) continue;
        auto outcome = agent_vhosts(agent, *inventory);
        if (outcome.refused) {
            out.skipped.push_back(Skipped{agent.id, outcome.vhosts.error().joined()});
            continue;
        }
        if (!outcome.vhosts) return std::unexpected(std::move(outcome.vhosts.error()));
        out.agents.push_back(AgentVhosts{agent.id, std::move(*outcome.vhosts)});
    }
    return out;
}

// Returns the document with the generated vhosts appended after the configured ones. Unlike
// `generate`, it returns a refused target as an error. The document's vhosts are touched only
// after every agent has succeeded.
base::Result<config::Config> effective_config(config::Config document, const Observations& observations) {
    if (observations.empty()) return document;
    std::size_t assignments = 0;
    // An upper bound, since each assignment yields at most one vhost; the reserve spares the
    // vector from regrowing and copying.
    for (const auto& agent : document.docker_agents.agents) assignments += agent.assignments.size();
    std::vector<vhost::Vhost> generated;
    generated.reserve(assignments);
    for (const auto& agent : document.docker_agents.agents) {
        if (!agent.enabled) continue;
        const Inventory* inventory = observed(agent, observations);
        if (!inventory) continue;
        auto outcome = agent_vhosts(agent, *inventory);
        if (!outcome.vhosts) return std::unexpected(std::move(outcome.vhosts.error()));
        for (auto& vhost : *outcome.vhosts) generated.push_back(std::move(vhost));
    }
    document.vhosts.reserve(document.vhosts.size() + generated.size());
    for (auto& vhost : generated) document.vhosts.push_back(std::move(vhost));
    return document;
}

}  // namespace docker
