/*
 * Reduces a pool member to its connection settings and renders them as the compact JSON that
 * identifies it.
 */
#include "model/vhost/pool_member.h"

#include "json/write.h"

namespace vhost {

// Weight, enabled, pool_eligible, backup, drain, max_concurrent_requests and queue_timeout_ms are
// not copied, so changing them leaves the identity text as it was.
Backend backend_of(const PoolMember& member) {
    return Backend{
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
}

std::string identity_text(const Backend& backend) { return json::to_compact(backend); }

std::string identity_text(const PoolMember& member) { return identity_text(backend_of(member)); }

}  // namespace vhost
