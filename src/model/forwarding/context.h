#pragma once
// The forwarding context of one proxied request: who the client is, which scheme it used, and
// the forwarding headers of the proxy's own making that replace whatever the client sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/headers.h"
#include "net/address.h"

namespace forwarding {

// Validates a request's host value (Host header or authority) as the proxy does everywhere;
// returns the canonical host (unused here) or the error to report.
using HostValidator = base::Result<std::string> (*)(std::string_view value);

// What the forwarding headers are made of. The headers themselves are written only where they
// are applied, straight into the target map: nothing is formatted for a request that never goes
// upstream, and a request from an untrusted peer allocates nothing here.
//
// The context keeps views of the host value and of the target it was made from: both must stay
// unchanged while the context is used.
struct Context {
    // Never in IPv4-mapped IPv6 form.
    net::IpAddress client_ip;
    // "http" or "https".
    std::string_view scheme = "http";
    // The host value as received and the target's path and query.
    std::string_view host;
    std::string_view path_and_query;
    // The forwarding chain, client first: `hops` (empty unless a trusted peer named some, or a
    // client address was put in front), then the peer.
    std::vector<net::IpAddress> hops;
    net::IpAddress peer;
    // The proxy's own address and the port reported in x-forwarded-port.
    net::IpAddress local;
    std::uint16_t port = 0;

    // scheme "://" host value, then the target's path and query.
    std::string request_url() const;

    // Makes `address` the client (the Cloudflare connecting IP): puts it in front of the chain
    // unless it already heads it.
    base::Status override_client_ip(const net::IpAddress& address);

    // Removes every forwarding header a client could have sent (forwarded, x-real-ip,
    // x-original-url, x-original-method, x-forwarded-*) and appends the context's, exactly one
    // value each, in this order: forwarded, x-forwarded-for, x-real-ip, x-forwarded-host,
    // x-forwarded-proto, x-forwarded-port, x-forwarded-uri.
    void apply(http::Headers& target) const;

    // `apply`, but when the vhost withholds client identity forwarded, x-forwarded-for and
    // x-real-ip are left out.
    void apply_upstream(http::Headers& target, bool forward_client_ip) const;

    // The seven headers alone, as `apply` writes them.
    http::Headers headers() const;

private:
    void write(http::Headers& target, bool client_identity) const;
};

// An IPv4-mapped IPv6 address becomes its IPv4 address; any other address stays.
net::IpAddress canonical(const net::IpAddress& address);

// One entry of a forwarding chain ("192.0.2.1", "192.0.2.1:80", "[2001:db8::1]:4711", quoted or
// not); host names, "unknown", obfuscated identifiers and zone ids give nothing. Canonical.
std::optional<net::IpAddress> parse_node(std::string_view entry);

// The RFC 7239 node text: the plain text of an IPv4 address, "\"[v6]\"" for IPv6.
std::string node(const net::IpAddress& address);

}  // namespace forwarding
