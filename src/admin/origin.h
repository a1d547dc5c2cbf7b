#pragma once
// Which authority and scheme an administration request addressed, whether the listener answers
// to that authority, and whether a browser's Origin belongs to it. Forwarded headers count only
// from a loopback peer or a trusted proxy. Pure functions over the request head and settings.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/message.h"
#include "model/forwarding/compiled.h"
#include "net/address.h"

namespace admin {

// An HTTP authority: a host (a name, an IPv4 address or a bracketed IPv6 address, brackets
// kept) and an optional port.
struct Authority {
    std::string_view host;
    std::optional<std::uint16_t> port;
};
std::optional<Authority> parse_authority(std::string_view text);

// 127.0.0.0/8 or exactly ::1 (an IPv4-mapped address is not loopback).
bool loopback_peer(const net::IpAddress& address);

// The authority the request addressed: the Host header for HTTP/1.x (origin-form targets only),
// the URI authority for HTTP/2 and HTTP/3 (agreeing with Host and the transport's scheme).
std::optional<std::string> admin_request_authority(const http::Request& request, bool tls);

// "https" over TLS; otherwise "http", or the x-forwarded-proto value ("http" or "https") from a
// peer that may forward it; nothing for a forwarded value that is repeated or another text.
std::optional<std::string_view> external_admin_scheme(const forwarding::Compiled& forwarding,
                                                      const http::Headers& headers,
                                                      const std::optional<net::SocketAddress>& peer, bool tls);

// Whether the listener answers to `authority`.
bool admin_host_allowed(std::string_view authority, const net::SocketAddress& listener, bool https,
                        std::span<const std::string> allowed_hosts);

// The effective authority: x-forwarded-host from a loopback or trusted peer, else the request
// authority; nothing when it is not allowed.
std::optional<std::string> external_admin_authority(const forwarding::Compiled& forwarding,
                                                    const net::SocketAddress& listener,
                                                    std::span<const std::string> allowed_hosts,
                                                    const http::Headers& headers,
                                                    const std::optional<net::SocketAddress>& peer,
                                                    std::string_view authority, bool https);

// Whether an Origin value names the scheme and authority (same host ignoring ASCII case, same
// port after defaults).
bool admin_origin_matches(std::string_view origin, std::string_view scheme, std::string_view authority);

}  // namespace admin
