#pragma once
// The compiled `forwarding` section: the trusted proxy networks of one configuration revision.

#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/headers.h"
#include "model/forwarding/context.h"
#include "net/address.h"
#include "net/cidr.h"

namespace forwarding {

inline constexpr std::size_t kMaxTrustedProxies = 32;

struct Compiled {
    // In configuration order; addresses as written (host bits kept).
    std::vector<net::Cidr> trusted_proxies;
    bool trust_forwarded_proto = false;

    // Whether `address` lies in a trusted network. An IPv4-mapped IPv6 address is judged as its
    // IPv4 address, against the IPv4 networks only.
    bool trusted(const net::IpAddress& address) const;

    // The request's forwarding context. Chains are read only from a trusted peer; a malformed
    // chain is ignored (the peer is then the client). Fails on a host value that is not
    // visible ASCII, that `request_host` refuses or (with forwarded-proto trust) whose port
    // does not parse. A null `request_host` says the caller has checked the host both ways.
    base::Result<Context> context(const http::Headers& request_headers, const net::SocketAddress& peer,
                                  const net::SocketAddress& local, bool tls, std::string_view host,
                                  std::string_view target, HostValidator request_host) const;
};

}  // namespace forwarding
