/*
 * Answers each compile step with success and an empty result, so a compile can run through without
 * anything being created. Two calls can fail: build, on member and backend lists that do not pair
 * up, and load, on certificates named without a directory. The object holds no state, so one
 * instance fills all four roles and the calls need no order.
 */
#include "config/validation_services.h"

namespace config {

base::Result<std::shared_ptr<const AddressPolicyHandle>> ValidationOnlyServices::address_policy(
    const Backend&, const ValidationPolicy&, std::span<const net::SocketAddress>) const {
    // The Result holds a value and that value is a null pointer: success here does not mean that
    // there is a handle to dereference.
    return std::shared_ptr<const AddressPolicyHandle>();
}

base::Status ValidationOnlyServices::check(const std::shared_ptr<const AddressPolicyHandle>&,
                                           const net::IpAddress&) const {
    return {};
}

base::Result<std::shared_ptr<ClientHandle>> ValidationOnlyServices::client(
    const Backend&, const std::shared_ptr<const AddressPolicyHandle>&, bool, const balance::Keepalive&,
    std::uint64_t) const {
    return std::shared_ptr<ClientHandle>();
}

base::Result<std::shared_ptr<PoolHandle>> ValidationOnlyServices::build(
    const std::string&, const balance::Settings&, std::span<const vhost::PoolMember> members,
    std::span<const std::shared_ptr<const CompiledBackend>> backends) const {
    // The two spans run in parallel, one backend for each member, so three members with two
    // backends fail, as does an empty pool.
    if (members.empty() || members.size() != backends.size()) return base::fail("invalid compiled pool");
    return std::shared_ptr<PoolHandle>();
}

void ValidationOnlyServices::reuse_observations(PoolHandle&, const PoolHandle&) const {}

std::shared_ptr<VhostMetricsHandle> ValidationOnlyServices::vhost_metrics() const { return nullptr; }

base::Result<TlsLoad> ValidationOnlyServices::load(const tls::Settings& section, std::span<const vhost::Vhost>,
                                                   std::span<const redirect::Host>, std::span<const not_found::Host>,
                                                   const std::optional<std::filesystem::path>& certificate_dir) const {
    TlsLoad out{.policy = section.policy, .state = std::nullopt};
    if (certificate_dir) {
        // An engaged optional around a null pointer: has_value() tells that a TLS state exists,
        // while nullopt tells that there is none.
        out.state = std::shared_ptr<const TlsStateHandle>();
    } else if (!section.certificates.empty() || section.default_certificate) {
        return base::fail("certificate configuration requires a certificate directory");
    }
    return out;
}

base::Result<std::shared_ptr<const TlsServerConfigHandle>> ValidationOnlyServices::server_config(
    const std::shared_ptr<const TlsStateHandle>&, const tls::ProtocolPolicy&, bool) const {
    return std::shared_ptr<const TlsServerConfigHandle>();
}

base::Result<std::shared_ptr<const Http3CryptoHandle>> ValidationOnlyServices::http3_crypto(
    const std::shared_ptr<const TlsStateHandle>&, const tls::ProtocolPolicy&) const {
    return std::shared_ptr<const Http3CryptoHandle>();
}

}  // namespace config
