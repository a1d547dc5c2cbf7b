#pragma once
// Stand-ins for the compile services where a revision is only checked, never served (the
// command line's offline validation). They build no client, pool, counter or TLS configuration
// (every such handle stays null) and so cannot report what only those subsystems check: backend
// allowlists, own-listener loops and additional CAs, and the certificate pairs themselves. With
// a certificate directory the revision is taken to have a TLS state; without one, a section that
// names certificates is refused as the certificate store would refuse it.

#include "config/compile_services.h"

namespace config {

class ValidationOnlyServices final : public UpstreamBuilder,
                                     public PoolBuilder,
                                     public MetricsBuilder,
                                     public TlsBuilder {
public:
    CompileServices services() const { return {this, this, this, this}; }

    base::Result<std::shared_ptr<const AddressPolicyHandle>> address_policy(
        const Backend& backend, const ValidationPolicy& policy,
        std::span<const net::SocketAddress> local_addresses) const override;
    base::Status check(const std::shared_ptr<const AddressPolicyHandle>& policy,
                       const net::IpAddress& address) const override;
    base::Result<std::shared_ptr<ClientHandle>> client(const Backend& backend,
                                                       const std::shared_ptr<const AddressPolicyHandle>& policy,
                                                       bool http2, const balance::Keepalive& keepalive,
                                                       std::uint64_t connect_timeout_seconds) const override;

    base::Result<std::shared_ptr<PoolHandle>> build(
        const std::string& name, const balance::Settings& settings, std::span<const vhost::PoolMember> members,
        std::span<const std::shared_ptr<const CompiledBackend>> backends) const override;
    void reuse_observations(PoolHandle& fresh, const PoolHandle& active) const override;

    std::shared_ptr<VhostMetricsHandle> vhost_metrics() const override;

    base::Result<TlsLoad> load(const tls::Settings& section, std::span<const vhost::Vhost> vhosts,
                               std::span<const redirect::Host> redirects,
                               std::span<const not_found::Host> not_found_hosts,
                               const std::optional<std::filesystem::path>& certificate_dir) const override;
    base::Result<std::shared_ptr<const TlsServerConfigHandle>> server_config(
        const std::shared_ptr<const TlsStateHandle>& state, const tls::ProtocolPolicy& policy,
        bool http2) const override;
    base::Result<std::shared_ptr<const Http3CryptoHandle>> http3_crypto(
        const std::shared_ptr<const TlsStateHandle>& state, const tls::ProtocolPolicy& policy) const override;
};

}  // namespace config
