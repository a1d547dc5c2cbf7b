/*
 * Brings configured names and request hosts to the same spelling, so that they can be compared as
 * plain strings. normalize_host holds the rules for names; normalize_host_pattern removes a
 * leading "*." and sends the suffix through it. request_host first tries plain_request_host, which
 * only scans the text, and otherwise splits the authority, checks the port, tries an IP address
 * and last falls back to normalize_host. Both request paths must give the same answer for the same
 * text, so a change to the label or port rules has to hold in each.
 */
#include "model/config/host_names.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/ascii.h"
#include "model/config/authority.h"
#include "model/config/text.h"
#include "net/address.h"

namespace config {
namespace {

constexpr std::string_view kLengthMessage = "hostname length must be 1..253";
constexpr std::string_view kHostnameMessage = "invalid hostname: use an ASCII hostname without a port or wildcard";
constexpr std::string_view kWildcardStarMessage = "wildcard hostname allows only one leading *.";
constexpr std::string_view kWildcardSuffixMessage = "wildcard hostname requires a DNS suffix such as *.example.com";

// Upper case is refused: normalize_host lower-cases beforehand, while plain_request_host does not
// and leaves such text to the general path.
bool is_label_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

bool valid_label(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
        if (!is_label_byte(c)) return false;
    }
    return true;
}

// The range is checked after each digit, so a long run of digits cannot overflow: the largest
// intermediate value is 655359. Leading zeros are accepted ("0080" is 80); an empty text stays at
// 0 and is refused.
bool valid_port(std::string_view text) {
    std::uint32_t port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return false;
    }
    return port >= 1;
}

// The host of the two common forms, a lower-case name whose last label holds a letter and a
// dotted quad without leading zeros, each with an optional port: what the general path would
// return for them. Anything else (upper case, brackets, a trailing dot, an empty port) is nullopt
// and takes the general path.
std::optional<std::string_view> plain_request_host(std::string_view value) {
    const std::size_t colon = value.find(':');
    const std::string_view host = value.substr(0, colon);
    if (colon != std::string_view::npos) {
        const std::string_view port = value.substr(colon + 1);
        if (port.empty() || port.size() > 5 || !valid_port(port)) return std::nullopt;
    }
    if (host.empty() || host.size() > 253) return std::nullopt;
    const std::size_t last_dot = host.rfind('.');
    const std::string_view last = last_dot == std::string_view::npos ? host : host.substr(last_dot + 1);
    if (std::ranges::any_of(last, [](char c) { return c >= 'a' && c <= 'z'; })) {
        std::string_view rest = host;
        while (true) {
            const std::size_t dot = rest.find('.');
            if (!valid_label(rest.substr(0, dot))) return std::nullopt;
            if (dot == std::string_view::npos) return host;
            rest.remove_prefix(dot + 1);
        }
    }
    std::string_view rest = host;
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = rest.find('.');
        // Parts 0 to 2 must be followed by a dot and part 3 must not, so "1.2.3" and "1.2.3.4.5"
        // both fall through.
        if ((dot == std::string_view::npos) != (part == 3)) return std::nullopt;
        const std::string_view octet = rest.substr(0, dot);
        // An octet such as "010" is not canonical text and may not be returned unchanged.
        if (octet.empty() || octet.size() > 3 || (octet.size() > 1 && octet.front() == '0')) return std::nullopt;
        unsigned value_of_octet = 0;
        for (const char c : octet) {
            if (c < '0' || c > '9') return std::nullopt;
            value_of_octet = value_of_octet * 10 + static_cast<unsigned>(c - '0');
        }
        if (value_of_octet > 255) return std::nullopt;
        if (dot != std::string_view::npos) rest.remove_prefix(dot + 1);
    }
    return host;
}

}  // namespace

base::Result<std::string> normalize_host(std::string_view name) {
    std::string host = base::to_lower_ascii(name);
    // One dot goes, before the length is measured, so 253 bytes plus a trailing dot still fit.
    // "a.." keeps a dot and fails on its empty last label.
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty() || host.size() > 253) return base::fail(std::string(kLengthMessage));
    std::string_view rest = host;
    while (true) {
        const std::size_t dot = rest.find('.');
        if (!valid_label(rest.substr(0, dot))) return base::fail(std::string(kHostnameMessage));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return host;
}

base::Result<std::string> normalize_host_pattern(std::string_view name) {
    const std::string_view trimmed = trim_unicode_whitespace(name);
    if (trimmed.starts_with("*.")) {
        const std::string_view rest = trimmed.substr(2);
        // Checked before the suffix is normalised, where a second star would yield only the
        // general hostname message. "*.Example.com." becomes "*.example.com", while "*.com" is
        // refused below.
        if (rest.find('*') != std::string_view::npos) return base::fail(std::string(kWildcardStarMessage));
        std::string suffix = ZG_TRY(normalize_host(rest));
        // A wildcard needs at least two labels under it, and never an address (the suffix holds
        // no ":" after normalisation, so only IPv4 can hide there).
        if (suffix.find('.') == std::string::npos || net::parse_ip_address(suffix)) {
            return base::fail(std::string(kWildcardSuffixMessage));
        }
        return "*." + suffix;
    }
    if (trimmed.find('*') != std::string_view::npos) return base::fail(std::string(kWildcardStarMessage));
    return normalize_host(trimmed);
}

base::Result<std::string> request_host(std::string_view value) {
    // The accepted text is already canonical and is returned as it stands, without its port:
    // "example.com:8080" gives "example.com".
    if (const auto plain = plain_request_host(value)) return std::string(*plain);
    // User information is never accepted in a host.
    if (value.find('@') != std::string_view::npos) return base::fail("invalid Host");

    auto authority = split_authority(value);
    if (!authority) return base::fail(std::move(authority.error()).context("invalid Host authority"));
    // An empty port is no error at this point; a port that is present must be 1..65535.
    if (!authority->port.empty() && !valid_port(authority->port)) return base::fail("invalid Host port");

    // The bracketed literal or the registered name, without its brackets.
    std::string_view host = authority->host;
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    // The address attempt has to come first: normalize_host would take a dotted quad for four
    // digit labels, and would refuse the ":" of an IPv6 address.
    if (const auto ip = net::parse_ip_address(host)) return net::to_string(*ip);
    return normalize_host(host);
}

}  // namespace config
