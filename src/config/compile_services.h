#pragma once
// What compiling a revision needs from the subsystems that own live resources: the upstream
// layer (address policies, pooled clients, the machine's interface addresses), the balancer
// (pools and their health observations), the metrics registry (per-vhost counters) and the TLS
// store (certificate pairs and server configurations). Compilation calls them through these
// interfaces only, so it can be exercised without sockets, files or certificates; the serving
// process passes the real implementations.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/backend.h"
#include "config/handles.h"
#include "model/balance/settings.h"
#include "model/config/validation_policy.h"
#include "model/not_found/host.h"
#include "model/redirect/host.h"
#include "model/tls/protocol_policy.h"
#include "model/tls/settings.h"
#include "model/vhost/pool_member.h"
#include "model/vhost/vhost.h"
#include "net/address.h"

namespace config {

class UpstreamBuilder {
public:
    virtual ~UpstreamBuilder() = default;

    // The backend's address policy: built from its allowlist and address permissions, extended
    // with the policy's listen addresses and the machine's interface addresses, then with
    // `local_addresses`. Allowlist errors are returned as they are.
    virtual base::Result<std::shared_ptr<const AddressPolicyHandle>> address_policy(
        const Backend& backend, const ValidationPolicy& policy,
        std::span<const net::SocketAddress> local_addresses) const = 0;

    // Whether `address` may be dialled under `policy` (own-listener guard and allowlist; the
    // address classes have already been checked by the caller).
    virtual base::Status check(const std::shared_ptr<const AddressPolicyHandle>& policy,
                               const net::IpAddress& address) const = 0;

    // One pooled client for the backend: HTTP/2 (or, for protocol auto, ALPN's choice) when
    // `http2` is set, HTTP/1.1 otherwise.
    virtual base::Result<std::shared_ptr<ClientHandle>> client(const Backend& backend,
                                                               const std::shared_ptr<const AddressPolicyHandle>& policy,
                                                               bool http2, const balance::Keepalive& keepalive,
                                                               std::uint64_t connect_timeout_seconds) const = 0;
};

class PoolBuilder {
public:
    virtual ~PoolBuilder() = default;

    // A fresh pool named after the vhost, its members sharing `backends` (same order and length).
    virtual base::Result<std::shared_ptr<PoolHandle>> build(
        const std::string& name, const balance::Settings& settings, std::span<const vhost::PoolMember> members,
        std::span<const std::shared_ptr<const CompiledBackend>> backends) const = 0;

    // The new pool takes over what the active revision's pool of the same name observed, member
    // by member as the balancer's rules allow. Never fails.
    virtual void reuse_observations(PoolHandle& fresh, const PoolHandle& active) const = 0;
};

class MetricsBuilder {
public:
    virtual ~MetricsBuilder() = default;

    // A new per-vhost counter set, every counter at zero.
    virtual std::shared_ptr<VhostMetricsHandle> vhost_metrics() const = 0;
};

// The certificate store as one revision sees it.
struct TlsLoad {
    // The global protocol policy of the effective TLS settings.
    tls::ProtocolPolicy policy;
    // Present when the revision has a TLS state (an SNI resolver over its certificate pairs).
    // The pointer itself may be null only under `ValidationOnlyServices`.
    std::optional<std::shared_ptr<const TlsStateHandle>> state;
};

class TlsBuilder {
public:
    virtual ~TlsBuilder() = default;

    // Merges the host names every frontend binds into the section's certificates, then loads
    // the pairs from `certificate_dir` and builds the SNI resolver. No state when there is no
    // directory and nothing needs a certificate.
    virtual base::Result<TlsLoad> load(const tls::Settings& section, std::span<const vhost::Vhost> vhosts,
                                       std::span<const redirect::Host> redirects,
                                       std::span<const not_found::Host> not_found_hosts,
                                       const std::optional<std::filesystem::path>& certificate_dir) const = 0;

    // A TLS server configuration over the state's resolver with `policy`'s versions and suites,
    // offering "h2" and "http/1.1" or only "http/1.1".
    virtual base::Result<std::shared_ptr<const TlsServerConfigHandle>> server_config(
        const std::shared_ptr<const TlsStateHandle>& state, const tls::ProtocolPolicy& policy, bool http2) const = 0;

    // The QUIC TLS configuration of the HTTP/3 endpoints (TLS 1.3, ALPN "h3"). Asked only for a
    // policy that allows HTTP/3.
    virtual base::Result<std::shared_ptr<const Http3CryptoHandle>> http3_crypto(
        const std::shared_ptr<const TlsStateHandle>& state, const tls::ProtocolPolicy& policy) const = 0;
};

// The four together. Every member must be set.
struct CompileServices {
    const UpstreamBuilder* upstream = nullptr;
    const PoolBuilder* pools = nullptr;
    const MetricsBuilder* metrics = nullptr;
    const TlsBuilder* tls = nullptr;
};

}  // namespace config
