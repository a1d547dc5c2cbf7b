#pragma once
// One pool member of a vhost (an entry of `backends`): the backend origin with its weight, pool
// switches, address and TLS policy, upstream protocol and concurrency limit.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/schema.h"

namespace vhost {

// The HTTP version spoken to the backend.
enum class UpstreamProtocol : std::uint8_t {
    http1,      // "http1": HTTP/1.1
    http2,      // "http2": HTTP/2, h2c over cleartext
    automatic,  // "auto": over TLS, ALPN chooses between HTTP/2 and HTTP/1.1
};

struct PoolMember {
    std::string id;
    std::string url;
    std::uint16_t weight = 1;
    bool enabled = true;
    bool pool_eligible = true;
    bool backup = false;
    bool drain = false;
    bool allow_private = false;
    bool accept_local_listener_risk = false;
    bool preserve_host = true;
    UpstreamProtocol protocol = UpstreamProtocol::http1;
    std::vector<std::string> address_allowlist;
    std::optional<std::string> tls_ca_pem;
    std::optional<std::string> tls_server_name;
    // TLS to an https backend authenticates it unless the administrator opts out.
    bool tls_verify = true;
    std::uint32_t max_concurrent_requests = 0;
    std::uint64_t queue_timeout_ms = 0;

    friend bool operator==(const PoolMember&, const PoolMember&) = default;
};

// A member's backend description: its connection settings, nothing of its balancing ones.
// Compilation builds the member's upstream clients from it (as `config::Backend`), and its
// compact JSON is the member's identity text.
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
Backend backend_of(const PoolMember& member);

// The compact JSON of the description (protocol, allowlist, CA, server name, verification, id,
// url, address permissions, Host preservation). Two members with equal ids continue one set of
// health observations across revisions only when their identity texts are equal.
std::string identity_text(const Backend& backend);
// The identity text of the member's description.
std::string identity_text(const PoolMember& member);

}  // namespace vhost

template <>
inline constexpr auto json::schema<vhost::UpstreamProtocol> = json::enumeration<vhost::UpstreamProtocol>({
    {vhost::UpstreamProtocol::http1, "http1"},
    {vhost::UpstreamProtocol::http2, "http2"},
    {vhost::UpstreamProtocol::automatic, "auto"},
});

template <>
inline constexpr auto json::schema<vhost::PoolMember> = json::record<vhost::PoolMember>(
    "PoolMember", json::field<&vhost::PoolMember::id>("id", json::required),
    json::field<&vhost::PoolMember::url>("url", json::required), json::field<&vhost::PoolMember::weight>("weight"),
    json::field<&vhost::PoolMember::enabled>("enabled"),
    json::field<&vhost::PoolMember::pool_eligible>("pool_eligible"), json::field<&vhost::PoolMember::backup>("backup"),
    json::field<&vhost::PoolMember::drain>("drain"), json::field<&vhost::PoolMember::allow_private>("allow_private"),
    json::field<&vhost::PoolMember::accept_local_listener_risk>("accept_local_listener_risk"),
    json::field<&vhost::PoolMember::preserve_host>("preserve_host"),
    json::field<&vhost::PoolMember::protocol>("protocol"),
    json::field<&vhost::PoolMember::address_allowlist>("address_allowlist"),
    json::field<&vhost::PoolMember::tls_ca_pem>("tls_ca_pem"),
    json::field<&vhost::PoolMember::tls_server_name>("tls_server_name"),
    json::field<&vhost::PoolMember::tls_verify>("tls_verify"),
    json::field<&vhost::PoolMember::max_concurrent_requests>("max_concurrent_requests"),
    json::field<&vhost::PoolMember::queue_timeout_ms>("queue_timeout_ms"));

// The empty allowlist and the absent CA and server name are left out, so that settings that were
// never given do not change the identity text.
template <>
inline constexpr auto json::schema<vhost::Backend> = json::record<vhost::Backend>(
    "Backend", json::field<&vhost::Backend::protocol>("protocol"),
    json::field<&vhost::Backend::address_allowlist>("address_allowlist", json::omit_if_empty),
    json::field<&vhost::Backend::tls_ca_pem>("tls_ca_pem", json::omit_if_none),
    json::field<&vhost::Backend::tls_server_name>("tls_server_name", json::omit_if_none),
    json::field<&vhost::Backend::tls_verify>("tls_verify"), json::field<&vhost::Backend::id>("id"),
    json::field<&vhost::Backend::url>("url"), json::field<&vhost::Backend::allow_private>("allow_private"),
    json::field<&vhost::Backend::accept_local_listener_risk>("accept_local_listener_risk"),
    json::field<&vhost::Backend::preserve_host>("preserve_host"));
