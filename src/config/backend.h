#pragma once
// A pool member's backend: its connection description (`Backend`), which is also its identity
// across revisions, and the compiled, shared form every route and pool member of the revision
// holds (`CompiledBackend`).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "balance/settings.h"
#include "base/error.h"
#include "config/compile_services.h"
#include "config/validation_policy.h"
#include "json/schema.h"
#include "net/address.h"
#include "vhost/pool_member.h"

namespace config {

using UpstreamProtocol = vhost::UpstreamProtocol;

struct Backend {
    UpstreamProtocol protocol = UpstreamProtocol::http1;
    // CIDR networks the backend's addresses must lie in; empty: no restriction.
    std::vector<std::string> address_allowlist;
    std::optional<std::string> tls_ca_pem;
    std::optional<std::string> tls_server_name;
    bool tls_verify = true;
    std::string id;
    std::string url;
    bool allow_private = false;
    bool accept_local_listener_risk = false;
    bool preserve_host = true;

    friend bool operator==(const Backend&, const Backend&) = default;
};

// The member's connection settings; balancing settings stay behind.
Backend backend_of(const vhost::PoolMember& member);

// The compact JSON of the description, the identity balancing compares across revisions.
std::string identity_text(const Backend& backend);

struct CompiledBackend {
    std::shared_ptr<const upstream::AddressPolicy> address_policy;
    // HTTP/1.1.
    std::shared_ptr<upstream::Client> client;
    // HTTP/2 (or ALPN's choice for protocol auto); the same client as `client` for http1.
    std::shared_ptr<upstream::Client> client_h2;
    std::string id;
    // "vhost/member" for a pool member; the id otherwise.
    std::string name;
    // scheme "://" host ":" port, the port always written.
    std::string origin;
    // The same with the TLS server name in place of the host when one is configured.
    std::string request_origin;
    // host ":" port: the upstream Host when the original is not preserved.
    std::string host_header;
    bool preserve_host = true;
    bool tls_verify = true;
    bool accept_local_listener_risk = false;
    // The URL's host is an IP literal whose socket collides with the administration listener.
    bool targets_admin_listener = false;
    UpstreamProtocol protocol = UpstreamProtocol::http1;
};

// Checks the description's URL and TLS options, builds its address policy and checks a literal
// address against it, then builds its clients with `keepalive` and the connect timeout.
base::Result<CompiledBackend> compile_backend_with_timeout(const Backend& backend, const ValidationPolicy& policy,
                                                           std::span<const net::SocketAddress> local_addresses,
                                                           const balance::Keepalive& keepalive,
                                                           std::uint64_t connect_timeout_seconds,
                                                           const UpstreamBuilder& upstream);

}  // namespace config

template <>
inline constexpr auto json::schema<config::Backend> = json::record<config::Backend>(
    "Backend",
    json::field<&config::Backend::protocol>("protocol"),
    json::field<&config::Backend::address_allowlist>("address_allowlist", json::omit_if_empty),
    json::field<&config::Backend::tls_ca_pem>("tls_ca_pem", json::omit_if_none),
    json::field<&config::Backend::tls_server_name>("tls_server_name", json::omit_if_none),
    json::field<&config::Backend::tls_verify>("tls_verify"),
    json::field<&config::Backend::id>("id"),
    json::field<&config::Backend::url>("url"),
    json::field<&config::Backend::allow_private>("allow_private"),
    json::field<&config::Backend::accept_local_listener_risk>("accept_local_listener_risk"),
    json::field<&config::Backend::preserve_host>("preserve_host"));
