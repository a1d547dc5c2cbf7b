/*
 * Rewrites a response's alt-svc from the listener table, with the first binding that matches the
 * connection's local address deciding.
 */
#include "http3/advertise.h"

#include <fmt/format.h>

#include "model/vhost/socket_overlap.h"

namespace http3 {

void advertise(http::Headers& headers, const net::SocketAddress* local, bool tls, const ListenerTable& listeners) {
    // Removal precedes the early return, so plain connections lose an existing value too.
    headers.remove(http::Token::alt_svc);
    if (!tls || local == nullptr) return;
    for (const auto& binding : listeners) {
        if (!vhost::listener_matches(binding, *local, true)) continue;
        if (binding.http3) {
            headers.append(http::Token::alt_svc,
                           fmt::format("h3=\":{}\"; ma={}", local->port, binding.http3->alt_svc_max_age));
        }
        return;
    }
}

}  // namespace http3
