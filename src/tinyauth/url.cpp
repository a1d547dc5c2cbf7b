/*
 * Turns text into a normalised http or https URL, so that spellings differing in the case of
 * scheme or host, a default port or dot segments give equal `Url` values. `http_url` checks the
 * length, lets Boost.URL parse, rejects what the gate does not accept and fills the fields through
 * the helpers. `origin` and `text` then merely join the fields. Percent-encoded paths and queries
 * are kept as written, not decoded.
 */
#include "tinyauth/url.h"

#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "net/address.h"

namespace tinyauth {
namespace {

// The result points into the same characters, so it must not outlive the parsed text.
std::string_view view(boost::core::string_view text) { return {text.data(), text.size()}; }

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Removes "." and ".." segments; an empty path becomes "/".
std::string remove_dot_segments(std::string_view path) {
    // Traces: "/a/./b/../c" leaves a and c and gives "/a/c"; "/a/b/.." leaves a with a trailing
    // slash and gives "/a/".
    std::vector<std::string_view> segments;
    bool trailing_slash = false;
    if (path.starts_with('/')) path.remove_prefix(1);
    while (true) {
        const auto slash = path.find('/');
        const auto segment = path.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        if (segment == ".") {
            trailing_slash = last;
        } else if (segment == "..") {
            // A ".." at the root has nothing to remove and is dropped, so "/../a" gives "/a".
            if (!segments.empty()) segments.pop_back();
            trailing_slash = last;
        } else {
            // Empty segments are kept: "/a//b" stays as it is, and the final slash of "/a/" comes
            // from an empty last segment.
            segments.push_back(segment);
            trailing_slash = false;
        }
        if (last) break;
        path.remove_prefix(slash + 1);
    }
    std::string out;
    for (auto segment : segments) {
        out += '/';
        out += segment;
    }
    if (trailing_slash || out.empty()) out += '/';
    return out;
}

base::Result<std::optional<std::uint16_t>> parse_port(std::string_view digits, std::string_view scheme) {
    // Covers both a missing port and a bare ":" after the host.
    if (digits.empty()) return std::optional<std::uint16_t>{};
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return base::fail("invalid port number");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested for each digit, so the value never exceeds 655359 before the test and cannot
        // wrap, however long the input.
        if (value > 65535) return base::fail("invalid port number");
    }
    // Expects the scheme in lower case and already known to be http or https. Port 443 is dropped
    // for https but kept for http.
    const std::uint32_t default_port = scheme == "https" ? 443 : 80;
    if (value == default_port) return std::optional<std::uint16_t>{};
    return std::optional<std::uint16_t>{static_cast<std::uint16_t>(value)};
}

// Names in lower case; IPv6 addresses in brackets and in their RFC 5952 form.
std::string host_text(const boost::urls::url_view& u) {
    if (u.host_type() == boost::urls::host_type::ipv6) {
        // Parsing and printing again makes different spellings of one IPv6 address equal; text
        // this parser refuses falls through to plain lower-casing.
        if (auto address = net::parse_ip_address(view(u.encoded_host_address()))) {
            return "[" + net::to_string(*address) + "]";
        }
    }
    if (u.host_type() == boost::urls::host_type::ipv6 || u.host_type() == boost::urls::host_type::ipvfuture) {
        return "[" + lower(view(u.encoded_host_address())) + "]";
    }
    return lower(view(u.encoded_host()));
}

}  // namespace

std::string_view Url::bare_host() const {
    // The returned view points into `host` and is valid only while the `Url` lives unchanged.
    std::string_view h = host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
    return h;
}

std::string Url::origin() const {
    std::string out = scheme + "://" + host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

std::string Url::text() const {
    std::string out = origin() + path;
    if (query) out += "?" + *query;
    return out;
}

base::Result<Url> http_url(std::string_view text) {
    if (text.empty() || text.size() > kMaxUrlBytes) return base::fail("Tinyauth URL must contain 1..2048 bytes");
    // `parse_uri` demands a scheme, so a relative reference fails here. The result refers to
    // `text`; the fields below take copies.
    auto parsed = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
    if (!parsed) return base::fail("invalid URL: " + parsed.error().message());
    const boost::urls::url_view& u = *parsed;

    Url url;
    url.scheme = lower(view(u.scheme()));
    if ((url.scheme != "http" && url.scheme != "https") || !u.has_authority() || u.encoded_host().empty()) {
        return base::fail("Tinyauth requires an HTTP(S) URL");
    }
    if (!u.encoded_user().empty() || !u.encoded_password().empty() || u.has_fragment()) {
        return base::fail("Tinyauth URL cannot contain credentials or fragments");
    }
    url.host = host_text(u);
    // Needs `url.scheme` set first, as the default port depends on it.
    url.port = ZG_TRY(parse_port(view(u.port()), url.scheme));
    url.path = remove_dot_segments(view(u.encoded_path()));
    if (u.has_query()) url.query = std::string(view(u.encoded_query()));
    return url;
}

}  // namespace tinyauth
