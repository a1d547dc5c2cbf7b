#include "http3/advertise.h"

#include <fmt/format.h>

namespace http3 {

namespace {

net::IpAddress unmapped(const net::IpAddress& ip) {
    if (!ip.is_v6()) return ip;
    const auto& b = ip.bytes;
    for (int i = 0; i < 10; ++i) {
        if (b[i] != 0) return ip;
    }
    if (b[10] != 0xff || b[11] != 0xff) return ip;
    return net::IpAddress::v4(b[12], b[13], b[14], b[15]);
}

// An IPv6 wildcard takes every local address of its port; an IPv4 wildcard only IPv4 ones.
bool matches(const AdvertisedListener& listener, const net::SocketAddress& local) {
    if (listener.address.port != local.port) return false;
    const net::IpAddress bound = unmapped(listener.address.ip);
    const net::IpAddress here = unmapped(local.ip);
    if (bound == here) return true;
    if (bound.is_unspecified()) return bound.is_v6() || here.is_v4();
    return false;
}

}  // namespace

void advertise(http::Headers& headers, const net::SocketAddress* local, bool tls, const ListenerTable& listeners) {
    headers.remove(http::Token::alt_svc);
    if (!tls || local == nullptr) return;
    for (const auto& listener : listeners) {
        if (!matches(listener, *local)) continue;
        headers.append(http::Token::alt_svc, fmt::format("h3=\":{}\"; ma={}", local->port, listener.alt_svc_max_age));
        return;
    }
}

}  // namespace http3
