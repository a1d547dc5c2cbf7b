#pragma once
// The per-host half of compiling a revision: redirect hosts, 404 hosts and vhosts (their
// listener rules, pools, compiled frontends and routes) into the snapshot's host tables.
// Internal to the compiler.

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "config/compile_services.h"
#include "config/snapshot.h"
#include "model/acl/acl.h"
#include "model/config/document.h"
#include "model/config/validation_policy.h"
#include "model/rate_limit/country_access.h"
#include "model/tls/protocol_policy.h"
#include "net/address.h"

namespace config {

// A compiled ACL profile, by id.
struct CompiledProfile {
    std::shared_ptr<const ::acl::CompiledAcl> acl;
    ::rate_limit::CountryAccess country_access;
};

struct HostCompileContext {
    const ValidationPolicy& effective_policy;
    std::span<const net::SocketAddress> local_addresses;
    const ::tls::ProtocolPolicy& global_tls_policy;
    const std::optional<std::shared_ptr<const TlsStateHandle>>& tls_state;
    const std::map<std::string, CompiledProfile, std::less<>>& profiles;
    const Snapshot* active;
    const CompileServices& services;
};

// Fills `out`'s redirects, not_found_hosts, frontends, default_routes, locations, pools and
// vhost_metrics. Location paths are normalised in `config`.
base::Status compile_hosts(Config& config, const HostCompileContext& context, Snapshot& out);

// The forward-authentication gate of a vhost with its backend attached; none when disabled.
base::Result<std::optional<TinyauthGate>> compile_tinyauth(const ::tinyauth::Settings& settings,
                                                           const HostCompileContext& context);

}  // namespace config
