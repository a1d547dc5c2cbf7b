/*
 * Turns the configured proxy CIDR texts into the form that requests are judged against, and
 * answers whether an address is trusted. Compilation stops at the first bad entry and yields no
 * partial result. With an empty list nobody is trusted.
 */
#include "model/forwarding/settings.h"

#include "net/cidr.h"

namespace forwarding {

base::Result<Compiled> Settings::compile() const {
    if (trusted_proxies.size() > kMaxTrustedProxies) return base::fail("at most 32 trusted proxy CIDRs");
    Compiled compiled;
    compiled.trusted_proxies.reserve(trusted_proxies.size());
    for (const std::string& entry : trusted_proxies) {
        if (entry.size() > 64) return base::fail("trusted proxy CIDR is too long");
        auto network = net::parse_cidr(entry);
        if (!network)
            return base::fail(base::Error(std::string(net::kInvalidIpAddress)).context("invalid trusted proxy CIDR"));
        if (network->prefix_length == 0)
            return base::fail("trusting every address is not permitted; list your actual proxy networks");
        compiled.trusted_proxies.push_back(*network);
    }
    compiled.trust_forwarded_proto = trust_forwarded_proto;
    return compiled;
}

bool Compiled::trusted(const net::IpAddress& address) const {
    const net::IpAddress ip = canonical(address);
    for (const net::Cidr& network : trusted_proxies) {
        if (network.contains(ip)) return true;
    }
    return false;
}

}  // namespace forwarding
