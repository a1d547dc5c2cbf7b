/*
 * Splits an authority into host and port in two passes. The first scans every character, tracks
 * brackets and remembers the one colon allowed outside them; the second cuts the text at that
 * colon and checks the host as an IPv6 literal or a registered name. The resulting views point
 * into the caller's text, which must outlive them.
 */
#include "model/config/authority.h"

#include <boost/url/ipv6_address.hpp>
#include <boost/url/rfc/sub_delim_chars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace config {
namespace {

// Characters a URI may hold (RFC 3986 reserved, unreserved and "%").
bool is_uri_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case ':':
        case '/':
        case '?':
        case '#':
        case '[':
        case ']':
        case '@':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case '%': return true;
        default: return false;
    }
}

constexpr auto kRegNameChars = boost::urls::unreserved_chars + boost::urls::sub_delim_chars;

}  // namespace

base::Result<Authority> split_authority(std::string_view text) {
    if (text.empty()) return base::fail("empty authority");
    bool in_brackets = false;
    std::size_t colons = 0;
    std::size_t last_colon = std::string_view::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!is_uri_char(c)) return base::fail("invalid character in authority");
        switch (c) {
            case '/':
            case '?':
            case '#': return base::fail("authority holds a path, query or fragment");
            case '@': return base::fail("authority holds user information");
            case '[':
                if (in_brackets) return base::fail("nested brackets");
                in_brackets = true;
                break;
            case ']':
                if (!in_brackets) return base::fail("unbalanced brackets");
                in_brackets = false;
                break;
            case '%':
                if (!in_brackets) return base::fail("percent sign outside brackets");
                break;
            case ':':
                // Colons inside brackets belong to the IPv6 address. In "[::1]:80" only the one at
                // index 5 is counted.
                if (!in_brackets) {
                    if (++colons > 1) return base::fail("more than one colon outside brackets");
                    last_colon = i;
                }
                break;
            default: break;
        }
    }
    if (in_brackets) return base::fail("unbalanced brackets");

    Authority out;
    // Without a colon, last_colon is npos and the whole text becomes the host. "host:" gives an
    // empty port with has_colon set, which tells it apart from "host".
    out.host = text.substr(0, last_colon);
    if (last_colon != std::string_view::npos) {
        out.has_colon = true;
        out.port = text.substr(last_colon + 1);
    }
    if (out.host.starts_with('[')) {
        // Catches "[::1]80", whose brackets balance. Passing both tests means at least two
        // characters, so the size minus 2 cannot wrap.
        if (!out.host.ends_with(']')) return base::fail("text after an IPv6 literal");
        auto ip = boost::urls::parse_ipv6_address(out.host.substr(1, out.host.size() - 2));
        if (!ip) return base::fail("invalid IPv6 literal: " + ip.error().message());
        out.bracketed = true;
        return out;
    }
    // Brackets later in the name, as in "a[b]", pass the scan and are refused here. An empty host,
    // as in ":80", passes.
    for (char c : out.host) {
        if (!kRegNameChars(c)) return base::fail("invalid character in host name");
    }
    return out;
}

}  // namespace config
