#pragma once
// Two relations between sockets that every part of the proxy shares: whether two bound sockets
// would collide, and whether a binding serves a connection accepted on a local address.

#include "model/vhost/listener.h"
#include "net/address.h"

namespace vhost {

// Sockets on `a` and `b` would collide: the same port and the same address, or a wildcard of
// the same family, or "::" against any IPv4 address (dual stack). IPv4-mapped IPv6 addresses
// count as IPv4; flow label and scope id are ignored. Symmetric.
bool socket_overlap(const net::SocketAddress& a, const net::SocketAddress& b);

// `binding` serves a connection whose local address is `local` and whose TLS use is `tls`:
// the same TLS use and port (and scope id when the binding sets one), and the same address, or
// a binding on "::" (any local address), or on 0.0.0.0 for an IPv4 local address.
bool listener_matches(const Listener& binding, const net::SocketAddress& local, bool tls);

}  // namespace vhost
