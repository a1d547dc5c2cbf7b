#pragma once
// Cloudflare's published edge networks and the connecting-IP header a vhost may honour.

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "http/headers.h"
#include "net/address.h"
#include "net/cidr.h"

namespace forwarding {

inline constexpr std::array<std::string_view, 22> CLOUDFLARE_NETWORKS{
    "103.21.244.0/22", "103.22.200.0/22",  "103.31.4.0/22",   "104.16.0.0/13",  "104.24.0.0/14",   "108.162.192.0/18",
    "131.0.72.0/22",   "141.101.64.0/18",  "162.158.0.0/15",  "172.64.0.0/13",  "173.245.48.0/20", "188.114.96.0/20",
    "190.93.240.0/20", "197.234.240.0/22", "198.41.128.0/17", "2400:cb00::/32", "2606:4700::/32",  "2803:f800::/32",
    "2405:b500::/32",  "2405:8100::/32",   "2a06:98c0::/29",  "2c0f:f248::/32",
};

// CLOUDFLARE_NETWORKS parsed once, on first use (thread-safe), then read-only.
const std::vector<net::Cidr>& cloudflare_networks();

// The client address named by the single "cf-connecting-ip" line, when the socket peer is a
// Cloudflare edge; nothing otherwise. Canonical. The trusted proxies play no part.
std::optional<net::IpAddress> cloudflare_client_ip(const http::Headers& request_headers,
                                                   const net::SocketAddress& peer);

}  // namespace forwarding
