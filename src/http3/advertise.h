#pragma once
// The Alt-Svc advertisement of HTTP/3: a response leaving a TLS connection whose local address
// an HTTP/3 endpoint shares tells the client where to find it.

#include <cstdint>
#include <vector>

#include "http/headers.h"
#include "net/address.h"

namespace http3 {

// One HTTP/3 endpoint as the process serves it.
struct AdvertisedListener {
    net::SocketAddress address;  // the UDP address; an unspecified IP matches any local IP
    std::uint64_t alt_svc_max_age = 3600;
};

// The HTTP/3 endpoints of the process; empty while none is served.
using ListenerTable = std::vector<AdvertisedListener>;

// Removes every alt-svc; then, for a TLS connection whose local address matches an endpoint of
// the table, sets alt-svc to `h3=":<port>"; ma=<max age>`.
void advertise(http::Headers& headers, const net::SocketAddress* local, bool tls, const ListenerTable& listeners);

}  // namespace http3
