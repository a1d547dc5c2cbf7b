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

// The member's identity text: the compact JSON of its connection settings (protocol, allowlist,
// CA, server name, verification, id, url, address permissions, Host preservation). Two members
// with equal ids continue one set of health observations across revisions only when their
// identity texts are equal.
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
    "PoolMember",
    json::field<&vhost::PoolMember::id>("id", json::required),
    json::field<&vhost::PoolMember::url>("url", json::required),
    json::field<&vhost::PoolMember::weight>("weight"),
    json::field<&vhost::PoolMember::enabled>("enabled"),
    json::field<&vhost::PoolMember::pool_eligible>("pool_eligible"),
    json::field<&vhost::PoolMember::backup>("backup"),
    json::field<&vhost::PoolMember::drain>("drain"),
    json::field<&vhost::PoolMember::allow_private>("allow_private"),
    json::field<&vhost::PoolMember::accept_local_listener_risk>("accept_local_listener_risk"),
    json::field<&vhost::PoolMember::preserve_host>("preserve_host"),
    json::field<&vhost::PoolMember::protocol>("protocol"),
    json::field<&vhost::PoolMember::address_allowlist>("address_allowlist"),
    json::field<&vhost::PoolMember::tls_ca_pem>("tls_ca_pem"),
    json::field<&vhost::PoolMember::tls_server_name>("tls_server_name"),
    json::field<&vhost::PoolMember::tls_verify>("tls_verify"),
    json::field<&vhost::PoolMember::max_concurrent_requests>("max_concurrent_requests"),
    json::field<&vhost::PoolMember::queue_timeout_ms>("queue_timeout_ms"));
