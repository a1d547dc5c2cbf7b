#include "http3/advertise.h"

#include <fmt/format.h>

namespace http3 {

namespace {

bool matches(const AdvertisedListener& listener, const net::SocketAddress& local) {
    if (listener.address.port != local.port) return false;
    return listener.address.ip.is_unspecified() || listener.address.ip == local.ip;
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
