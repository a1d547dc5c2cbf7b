#pragma once
// The Alt-Svc advertisement of HTTP/3: a response leaving a TLS connection whose local address
// an HTTP/3 endpoint shares tells the client where to find it.

#include <vector>

#include "http/headers.h"
#include "model/vhost/listener.h"
#include "net/address.h"

namespace http3 {

// The listener bindings of the process in configuration order, as bound at start-up.
using ListenerTable = std::vector<vhost::Listener>;

// Removes every alt-svc; then, for a TLS connection, finds the first binding of the table that
// serves its local address: when that binding carries an HTTP/3 record, sets alt-svc to
// `h3=":<port>"; ma=<max age>`. Later bindings are never consulted.
void advertise(http::Headers& headers, const net::SocketAddress* local, bool tls, const ListenerTable& listeners);

}  // namespace http3
