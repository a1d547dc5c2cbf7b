#include "config/validation_services.h"

namespace config {

base::Result<std::shared_ptr<const upstream::AddressPolicy>> ValidationOnlyServices::address_policy(
    const Backend&, const ValidationPolicy&, std::span<const net::SocketAddress>) const {
    return std::shared_ptr<const upstream::AddressPolicy>();
}

base::Status ValidationOnlyServices::check(const std::shared_ptr<const upstream::AddressPolicy>&,
                                           const net::IpAddress&) const {
    return {};
}

base::Result<std::shared_ptr<upstream::Client>> ValidationOnlyServices::client(
    const Backend&, const std::shared_ptr<const upstream::AddressPolicy>&, bool, const balance::Keepalive&,
    std::uint64_t) const {
    return std::shared_ptr<upstream::Client>();
}

base::Result<std::shared_ptr<balance::Pool>> ValidationOnlyServices::build(
    const std::string&, const balance::Settings&, std::span<const vhost::PoolMember> members,
    std::span<const std::shared_ptr<const CompiledBackend>> backends) const {
    if (members.empty() || members.size() != backends.size()) return base::fail("invalid compiled pool");
    return std::shared_ptr<balance::Pool>();
}

void ValidationOnlyServices::reuse_observations(balance::Pool&, const balance::Pool&) const {}

std::shared_ptr<metrics::VhostMetrics> ValidationOnlyServices::vhost_metrics() const { return nullptr; }

base::Result<TlsLoad> ValidationOnlyServices::load(const tls::Settings& section, std::span<const vhost::Vhost>,
                                                   std::span<const redirect::Host>, std::span<const not_found::Host>,
                                                   const std::optional<std::filesystem::path>& certificate_dir) const {
    TlsLoad out{.policy = section.policy, .state = std::nullopt};
    if (certificate_dir) {
        out.state = std::shared_ptr<const tls::State>();
    } else if (!section.certificates.empty() || section.default_certificate) {
        return base::fail("certificate configuration requires a certificate directory");
    }
    return out;
}

base::Result<std::shared_ptr<const tls::ServerConfig>> ValidationOnlyServices::server_config(
    const std::shared_ptr<const tls::State>&, const tls::ProtocolPolicy&, bool) const {
    return std::shared_ptr<const tls::ServerConfig>();
}

base::Result<std::shared_ptr<const http3::CryptoConfig>> ValidationOnlyServices::http3_crypto(
    const std::shared_ptr<const tls::State>&, const tls::ProtocolPolicy&) const {
    return std::shared_ptr<const http3::CryptoConfig>();
}

}  // namespace config
