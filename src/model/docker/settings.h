#pragma once
// The `docker_agents` section: the Docker agents polled for container inventories and, per
// agent, the assignments that publish its services as generated vhosts. Reading checks the
// form only; `Settings::validate` checks every limit and brings values into canonical form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/schema.h"
#include "model/acl/acl.h"
#include "model/balance/settings.h"
#include "model/settings/listeners.h"
#include "model/vhost/proxy_timeouts.h"
#include "net/address.h"
#include "net/json.h"

namespace docker {

// The scheme of a generated backend's address.
enum class BackendScheme : std::uint8_t { http, https };

// The publishing rule for one service of an agent's inventory. The default member values are
// those an absent key takes.
struct Assignment {
    std::string service_key;
    // A single label is placed below the agent's base domain; a full name is used as it is.
    std::string hostname;
    std::vector<std::string> aliases;
    std::optional<net::IpAddress> target_ip;
    bool enabled = true;
    BackendScheme scheme = BackendScheme::http;
    bool preserve_host = true;
    // None: the assignment makes no choice.
    std::optional<bool> force_ssl;
    bool websockets = true;
    bool cache_enabled = false;
    bool transform_enabled = false;
    std::optional<std::string> acl_profile_id;
    std::optional<acl::Acl> acl;
    vhost::ProxyTimeouts proxy_timeouts;
    balance::HealthCheck health_check;
    balance::PassiveHealth passive_health;

    static Assignment defaults() { return Assignment{}; }

    friend bool operator==(const Assignment&, const Assignment&) = default;
};

struct Agent {
    std::string id;
    std::string name;
    bool enabled = true;
    // Base http or https URL; the inventory is fetched below it.
    std::string endpoint;
    // Bearer token shared with this agent only.
    std::string token;
    std::optional<std::string> tls_fingerprint_sha256;
    std::string base_domain;
    std::uint64_t poll_interval_seconds = 30;
    std::optional<std::string> certificate_id;
    std::optional<std::string> acl_profile_id;
    // Also read under the key "target_ip_override".
    std::optional<net::IpAddress> default_target_ip;
    std::vector<std::string> listener_ids;
    std::vector<Assignment> assignments;

    friend bool operator==(const Agent&, const Agent&) = default;
};

struct Settings {
    std::vector<Agent> agents;

    // Checks the section against every limit, in order, stopping at the first failure; on the
    // way canonicalises base domains, fingerprints, assignment host names and aliases.
    base::Status validate(const settings::Listeners& listeners);

    friend bool operator==(const Settings&, const Settings&) = default;
};

// 64 lower-case hexadecimal digits, after removing spaces, tabs, line breaks, form feeds and
// colons and lower-casing; fails with "Docker agent TLS fingerprint must be a SHA-256 hex value".
// Fingerprints are compared only in this form.
base::Result<std::string> normalize_fingerprint(std::string_view text);

// The host names of an assignment: its hostname, then its aliases, each trimmed, without
// trailing dots, lower-cased, a single label placed below `base_domain`, and normalised.
base::Result<std::vector<std::string>> assignment_hosts(const Assignment& assignment, std::string_view base_domain);

}  // namespace docker

template <>
inline constexpr auto json::schema<docker::BackendScheme> = json::enumeration<docker::BackendScheme>({
    {docker::BackendScheme::http, "http"},
    {docker::BackendScheme::https, "https"},
});

template <>
inline constexpr auto json::schema<docker::Assignment> = json::record<docker::Assignment>(
    "Assignment", json::field<&docker::Assignment::service_key>("service_key"),
    json::field<&docker::Assignment::hostname>("hostname", json::alias("subdomain")),
    json::field<&docker::Assignment::aliases>("aliases"), json::field<&docker::Assignment::target_ip>("target_ip"),
    json::field<&docker::Assignment::enabled>("enabled"), json::field<&docker::Assignment::scheme>("scheme"),
    json::field<&docker::Assignment::preserve_host>("preserve_host"),
    json::field<&docker::Assignment::force_ssl>("force_ssl"),
    json::field<&docker::Assignment::websockets>("websockets"),
    json::field<&docker::Assignment::cache_enabled>("cache_enabled"),
    json::field<&docker::Assignment::transform_enabled>("transform_enabled"),
    json::field<&docker::Assignment::acl_profile_id>("acl_profile_id"), json::field<&docker::Assignment::acl>("acl"),
    json::field<&docker::Assignment::proxy_timeouts>("proxy_timeouts"),
    json::field<&docker::Assignment::health_check>("health_check"),
    json::field<&docker::Assignment::passive_health>("passive_health"));

template <>
inline constexpr auto json::schema<docker::Agent> = json::record<docker::Agent>(
    "Agent", json::field<&docker::Agent::id>("id"), json::field<&docker::Agent::name>("name"),
    json::field<&docker::Agent::enabled>("enabled"), json::field<&docker::Agent::endpoint>("endpoint"),
    json::field<&docker::Agent::token>("token"),
    json::field<&docker::Agent::tls_fingerprint_sha256>("tls_fingerprint_sha256"),
    json::field<&docker::Agent::base_domain>("base_domain"),
    json::field<&docker::Agent::poll_interval_seconds>("poll_interval_seconds"),
    json::field<&docker::Agent::certificate_id>("certificate_id"),
    json::field<&docker::Agent::acl_profile_id>("acl_profile_id"),
    json::field<&docker::Agent::default_target_ip>("default_target_ip", json::alias("target_ip_override")),
    json::field<&docker::Agent::listener_ids>("listener_ids"), json::field<&docker::Agent::assignments>("assignments"));

template <>
inline constexpr auto json::schema<docker::Settings> =
    json::record<docker::Settings>("Settings", json::field<&docker::Settings::agents>("agents"));
