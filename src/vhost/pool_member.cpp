#include "vhost/pool_member.h"

#include "json/write.h"

namespace vhost {
namespace {

// The connection settings of a member, in the order the identity text lists them. The empty
// allowlist and the absent CA and server name are left out, so that settings that were never
// given do not change the text.
struct Identity {
    UpstreamProtocol protocol = UpstreamProtocol::http1;
    std::vector<std::string> address_allowlist;
    std::optional<std::string> tls_ca_pem;
    std::optional<std::string> tls_server_name;
    bool tls_verify = true;
    std::string id;
    std::string url;
    bool allow_private = false;
    bool accept_local_listener_risk = false;
    bool preserve_host = true;
};

}  // namespace
}  // namespace vhost

template <>
inline constexpr auto json::schema<vhost::Identity> = json::record<vhost::Identity>(
    "Backend",
    json::field<&vhost::Identity::protocol>("protocol"),
    json::field<&vhost::Identity::address_allowlist>("address_allowlist", json::omit_if_empty),
    json::field<&vhost::Identity::tls_ca_pem>("tls_ca_pem", json::omit_if_none),
    json::field<&vhost::Identity::tls_server_name>("tls_server_name", json::omit_if_none),
    json::field<&vhost::Identity::tls_verify>("tls_verify"),
    json::field<&vhost::Identity::id>("id"),
    json::field<&vhost::Identity::url>("url"),
    json::field<&vhost::Identity::allow_private>("allow_private"),
    json::field<&vhost::Identity::accept_local_listener_risk>("accept_local_listener_risk"),
    json::field<&vhost::Identity::preserve_host>("preserve_host"));

namespace vhost {

std::string identity_text(const PoolMember& member) {
    const Identity identity{
        .protocol = member.protocol,
        .address_allowlist = member.address_allowlist,
        .tls_ca_pem = member.tls_ca_pem,
        .tls_server_name = member.tls_server_name,
        .tls_verify = member.tls_verify,
        .id = member.id,
        .url = member.url,
        .allow_private = member.allow_private,
        .accept_local_listener_risk = member.accept_local_listener_risk,
        .preserve_host = member.preserve_host,
    };
    return json::to_compact(identity);
}

}  // namespace vhost
