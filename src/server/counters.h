#pragma once
// The connection counters the front end keeps are fields of the process counters: a listener
// that counts its connections increments "connections", "active_connections",
// "rejected_connections", "tls_connections", "tls_handshake_errors" and the HTTP/2 ones there.

#include "metrics/metrics.h"

namespace server {

using Counters = metrics::Metrics;

}  // namespace server
