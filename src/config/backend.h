#pragma once
// A pool member's backend: its connection description (`Backend`, kept with the pool member in
// vhost/pool_member.h), which is also its identity across revisions, and the compiled, shared
// form every route and pool member of the revision holds (`CompiledBackend`).

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "config/handles.h"
#include "model/balance/settings.h"
#include "model/config/validation_policy.h"
#include "model/vhost/pool_member.h"
#include "net/address.h"

namespace config {

using UpstreamProtocol = vhost::UpstreamProtocol;
// A pool member's backend description (vhost/pool_member.h), which compilation turns into the
// member's compiled backend.
using Backend = vhost::Backend;
class UpstreamBuilder;

// A member's description and its identity text.
using vhost::backend_of;
using vhost::identity_text;

struct CompiledBackend {
    std::shared_ptr<const AddressPolicyHandle> address_policy;
    // HTTP/1.1.
    std::shared_ptr<ClientHandle> client;
    // HTTP/2 (or ALPN's choice for protocol auto); the same client as `client` for http1.
    std::shared_ptr<ClientHandle> client_h2;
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
