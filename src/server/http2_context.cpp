/*
 * Gathers what an HTTP/2 connection needs from its own connection context and from the state its
 * listener shares.
 */
#include "server/http1_connection.h"
#include "server/http2_connection.h"

namespace server {

Http2Context http2_context(const ConnectionContext& connection, bool extended_connect) {
    const ConnectionShared& shared = *connection.shared;
    Http2Context h2;
    h2.peer = connection.peer;
    h2.local = connection.local;
    h2.router = shared.router;
    h2.lease = connection.lease;
    h2.shutdown = shared.shutdown;
    h2.transport = connection.transport;
    h2.extended_connect = extended_connect;
    h2.idle_timeout = shared.http2_idle_timeout;
    // Writes reuse the body idle timeout of the HTTP/1.1 settings.
    h2.write_timeout = shared.settings.body_idle_timeout;
    return h2;
}

}  // namespace server
