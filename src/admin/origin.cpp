/*
 * Works out which host and scheme an administration request addressed and tests them against the
 * listener and the browser's Origin. The functions share no state: the authority from
 * admin_request_authority has the form external_admin_authority takes, and its result, with the
 * scheme from external_admin_scheme, has the form admin_origin_matches compares. parse_authority
 * is the common parser below the host and origin checks. An empty optional or false means refusal,
 * so callers must not replace it with a default.
 */
#include "admin/origin.h"

#include "admin/responses.h"
#include "base/ascii.h"
#include "http/target.h"
#include "model/config/host_names.h"

namespace admin {

namespace {

// Colon, at sign, slash, brackets and spaces are absent from the set, so none of them can be part
// of an unbracketed host.
bool reg_name_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

std::string_view strip_brackets(std::string_view host) {
    // The size test comes first because front() and back() are undefined on an empty view.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

bool has_control(std::string_view text) {
    // The bytes are read as unsigned, since a signed char from 0x80 up would be negative and count
    // as below 0x20.
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    }
    return false;
}

bool may_forward_host(const forwarding::Compiled& forwarding, const std::optional<net::SocketAddress>& peer) {
    // An unknown peer may not forward a host. Unlike the scheme check, a trusted proxy needs no
    // further setting here.
    return peer && (loopback_peer(peer->ip) || forwarding.trusted(peer->ip));
}

}  // namespace

std::optional<Authority> parse_authority(std::string_view text) {
    Authority out;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:8443" close is 4, so inner is "::1" and rest is ":8443".
        const auto inner = text.substr(1, close - 1);
        const auto ip = net::parse_ip_address(inner);
        if (!ip || !ip->is_v6()) return std::nullopt;
        out.host = text.substr(0, close + 1);
        rest = text.substr(close + 1);
    } else {
        const auto colon = text.find(':');
        // Without a colon the count is npos and the whole text is the host. Unbracketed IPv6
        // fails: "::1" has an empty host, and "fe80::1" leaves ":1" as its port.
        out.host = text.substr(0, colon);
        if (out.host.empty()) return std::nullopt;
        for (char c : out.host) {
            if (!reg_name_char(c)) return std::nullopt;
        }
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    if (rest.empty()) return out;
    // Only the bracketed form can fail here, as in "[::1]x"; the other branch starts rest at its
    // colon.
    if (rest.front() != ':') return std::nullopt;
    rest.remove_prefix(1);
    if (rest.empty()) return out;
    // Five digits give at most 99999, which cannot overflow port; the range check below then
    // refuses 65536 and up.
    if (rest.size() > 5) return std::nullopt;
    std::uint32_t port = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(port);
    return out;
}

bool loopback_peer(const net::IpAddress& address) {
    if (address.is_v4()) return address.bytes[0] == 127;
    return address == net::IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 1});
}

std::optional<std::string> admin_request_authority(const http::Request& request, bool tls) {
    std::optional<std::string_view> host;
    // Testing presence first separates a missing Host, which HTTP/2 and later may omit, from a
    // repeated or malformed one, which is refused for every version.
    if (request.headers.contains(http::Token::host)) {
        host = single_header(request.headers, http::Token::host);
        if (!host) return std::nullopt;
    }
    const http::TargetParts target = http::parse_target(request.target);
    if (request.version.major >= 2) {
        if (target.authority.empty()) return std::nullopt;
        if (!target.scheme.empty() && target.scheme != (tls ? "https" : "http")) return std::nullopt;
        if (host && !base::iequals_ascii(*host, target.authority)) return std::nullopt;
        // The URI authority has not passed through single_header as Host has, so control
        // characters are checked here.
        if (target.authority.find('@') != std::string_view::npos || has_control(target.authority)) return std::nullopt;
        return std::string(target.authority);
    }
    if (target.form == http::TargetForm::absolute || target.form == http::TargetForm::authority) return std::nullopt;
    if (!host) return std::nullopt;
    if (host->find('@') != std::string_view::npos) return std::nullopt;
    return std::string(*host);
}

std::optional<std::string_view> external_admin_scheme(const forwarding::Compiled& forwarding,
                                                      const http::Headers& headers,
                                                      const std::optional<net::SocketAddress>& peer, bool tls) {
    if (tls) return "https";
    if (!peer) return "http";
    // Loopback peers need no setting, while a proxy must be trusted and trust_forwarded_proto must
    // be on. For other peers the header is ignored, not refused.
    const bool may = loopback_peer(peer->ip) || (forwarding.trust_forwarded_proto && forwarding.trusted(peer->ip));
    if (!may) return "http";
    if (!headers.contains("x-forwarded-proto")) return "http";
    const auto value = single_header(headers, "x-forwarded-proto");
    if (!value) return std::nullopt;
    // The comparison is exact, so "HTTPS" or "https,http" yields nothing.
    if (*value == "http") return "http";
    if (*value == "https") return "https";
    return std::nullopt;
}

bool admin_host_allowed(std::string_view authority, const net::SocketAddress& listener, bool https,
                        std::span<const std::string> allowed_hosts) {
    if (authority.find('@') != std::string_view::npos) return false;
    const auto parsed = parse_authority(authority);
    if (!parsed) return false;
    const std::string_view host = strip_brackets(parsed->host);
    const auto literal = net::parse_ip_address(host);
    // With no configured hosts, an HTTPS listener accepts any name that normalizes, but not an IP
    // literal; the port must still match.
    const bool open_name = allowed_hosts.empty() && https && !literal && config::normalize_host(host).has_value();

    const bool listener_unspecified = listener.ip.is_unspecified();
    bool names_listener = false;
    if (base::iequals_ascii(host, "localhost") &&
        (loopback_peer(listener.ip) || listener.ip.is_loopback() || listener_unspecified))
        names_listener = true;
    // This compares text, so an address spelled differently from net::to_string's output does not
    // match.
    if (!listener_unspecified && host == net::to_string(listener.ip)) names_listener = true;
    // A listener on an unspecified address has no single address to compare with, so any specific
    // literal counts as naming it.
    if (listener_unspecified && literal && !literal->is_unspecified()) names_listener = true;

    bool listed = false;
    for (const auto& name : allowed_hosts) listed = listed || base::iequals_ascii(host, name);
    // A missing port means the scheme's default: over HTTPS "localhost" means 443 and does not
    // match a listener on 8443.
    const std::uint16_t port = parsed->port.value_or(https ? 443 : 80);
    const bool port_match = port == listener.port;

    // A listed host passes with any port; a host that only names the listener needs the listener's
    // port. An open name implies an empty list, so the port alone decides.
    if (names_listener) return listed || port_match;
    if (!open_name) return listed;
    return port_match;
}

std::optional<std::string> external_admin_authority(const forwarding::Compiled& forwarding,
                                                    const net::SocketAddress& listener,
                                                    std::span<const std::string> allowed_hosts,
                                                    const http::Headers& headers,
                                                    const std::optional<net::SocketAddress>& peer,
                                                    std::string_view authority, bool https) {
    if (may_forward_host(forwarding, peer) && headers.contains("x-forwarded-host")) {
        const auto forwarded = single_header(headers, "x-forwarded-host");
        // A forwarded host that fails the check refuses the request; there is no fallback to the
        // request's own authority.
        if (!forwarded || !admin_host_allowed(*forwarded, listener, https, allowed_hosts)) return std::nullopt;
        return std::string(*forwarded);
    }
    if (!admin_host_allowed(authority, listener, https, allowed_hosts)) return std::nullopt;
    return std::string(authority);
}

bool admin_origin_matches(std::string_view origin, std::string_view scheme, std::string_view authority) {
    const auto separator = origin.find("://");
    // This also refuses the Origin value "null", which has no separator.
    if (separator == std::string_view::npos || separator == 0) return false;
    const std::string_view origin_scheme = origin.substr(0, separator);
    for (std::size_t i = 0; i < origin_scheme.size(); ++i) {
        const char c = origin_scheme[i];
        const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!alpha && (i == 0 || !other)) return false;
    }
    std::string_view rest = origin.substr(separator + 3);
    const auto end = rest.find_first_of("/?#");
    const std::string_view origin_authority = rest.substr(0, end);
    const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // A single trailing slash is tolerated; a longer path, a query or a fragment is refused.
    if (!tail.empty() && tail != "/") return false;
    if (origin_authority.find('@') != std::string_view::npos) return false;
    const auto from = parse_authority(origin_authority);
    if (!from) return false;
    if (origin_scheme != scheme) return false;
    const auto to = parse_authority(authority);
    if (!to) return false;
    std::uint16_t default_port = 0;
    if (scheme == "http") {
        default_port = 80;
    } else if (scheme == "https") {
        default_port = 443;
    } else {
        return false;
    }
    return base::iequals_ascii(from->host, to->host) &&
           from->port.value_or(default_port) == to->port.value_or(default_port);
}

}  // namespace admin
