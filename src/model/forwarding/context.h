#pragma once
// The forwarding context of one proxied request: who the client is, which scheme it used, and
// the forwarding headers of the proxy's own making that replace whatever the client sent.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/headers.h"
#include "net/address.h"

namespace forwarding {

// Validates a request's host value (Host header or authority) as the proxy does everywhere;
// returns the canonical host (unused here) or the error to report.
using HostValidator = base::Result<std::string> (*)(std::string_view value);

struct Context {
    // Never in IPv4-mapped IPv6 form.
    net::IpAddress client_ip;
    // "http" or "https".
    std::string_view scheme = "http";
    // scheme "://" host value, then the target's path and query.
    std::string request_url;
    // Exactly one value each, in this order: forwarded, x-forwarded-for, x-real-ip,
    // x-forwarded-host, x-forwarded-proto, x-forwarded-port, x-forwarded-uri.
    http::Headers headers;

    // Makes `address` the client (the Cloudflare connecting IP): prepends it to the chains
    // unless it already heads X-Forwarded-For. Fails only on an unusable header value; the
    // context is then partly updated and must be discarded.
    base::Status override_client_ip(const net::IpAddress& address);

    // Removes every forwarding header a client could have sent (forwarded, x-real-ip,
    // x-original-url, x-original-method, x-forwarded-*) and puts in the context's headers.
    void apply(http::Headers& target) const;

    // `apply`, then, when the vhost withholds client identity, removes forwarded,
    // x-forwarded-for and x-real-ip again.
    void apply_upstream(http::Headers& target, bool forward_client_ip) const;
};

// An IPv4-mapped IPv6 address becomes its IPv4 address; any other address stays.
net::IpAddress canonical(const net::IpAddress& address);

// One entry of a forwarding chain ("192.0.2.1", "192.0.2.1:80", "[2001:db8::1]:4711", quoted or
// not); host names, "unknown", obfuscated identifiers and zone ids give nothing. Canonical.
std::optional<net::IpAddress> parse_node(std::string_view entry);

// The RFC 7239 node text: the plain text of an IPv4 address, "\"[v6]\"" for IPv6.
std::string node(const net::IpAddress& address);

}  // namespace forwarding
