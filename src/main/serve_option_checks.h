#pragma once
// The checks serve makes on its options before it touches the data directory.

#include "base/error.h"
#include "main/command_line.h"

namespace cli {

// The first failing check's message, in this order: "listener ports must be nonzero",
// "limits must be 1..4096", "timeouts must be positive", "admin and proxy ports must differ",
// "TLS listener port must be nonzero and differ from HTTP/admin",
// "demo must bind to a nonzero loopback port", "demo port must differ from proxy/admin".
// Only ports are compared; --demo-listen is checked only with --demo.
base::Status check_serve_options(const net::SocketAddress& admin_listen, const ServeOptions& options);

}  // namespace cli
