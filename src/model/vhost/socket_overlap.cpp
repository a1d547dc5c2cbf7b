/*
 * Compares socket addresses after turning IPv4-mapped IPv6 addresses into plain IPv4, so both
 * spellings of an address behave alike. One relation is symmetric between two bindings, the other
 * directed from a binding to a connection's local address.
 */
#include "model/vhost/socket_overlap.h"

namespace vhost {
namespace {

// The address an IPv4-mapped IPv6 address stands for; any other address as it is.
net::IpAddress unmapped(const net::IpAddress& ip) {
    if (ip.is_v6()) {
        if (auto v4 = ip.to_ipv4_mapped()) return *v4;
    }
    return ip;
}

}  // namespace

bool socket_overlap(const net::SocketAddress& a, const net::SocketAddress& b) {
    if (a.port != b.port) return false;
    const net::IpAddress x = unmapped(a.ip);
    const net::IpAddress y = unmapped(b.ip);
    if (x.family == y.family) return x == y || x.is_unspecified() || y.is_unspecified();
    const net::IpAddress& v6 = x.is_v6() ? x : y;
    return v6.is_unspecified();
}

bool listener_matches(const Listener& binding, const net::SocketAddress& local, bool tls) {
    if (binding.tls != tls) return false;
    if (binding.address.port != local.port) return false;
    // Scope ids are compared on the original addresses, before unmapping, because the unmapped
    // values carry none.
    if (binding.address.ip.is_v6() && local.ip.is_v6() && binding.address.scope_id != 0 &&
        binding.address.scope_id != local.scope_id) {
        return false;
    }
    const net::IpAddress bound = unmapped(binding.address.ip);
    const net::IpAddress here = unmapped(local.ip);
    if (bound == here) return true;
    if (bound.is_unspecified()) return bound.is_v6() || here.is_v4();
    return false;
}

}  // namespace vhost
