/*
 * Validates the Tinyauth settings and turns them into the compiled form. Header names are checked
 * and compared in lower case, and both URLs go through the same parsers in validate and compile.
 * compile runs validate first, so it can fold the names without testing them again. Settings that
 * are switched off still have their timeouts and header names checked, but not their URLs.
 */
#include "model/tinyauth/settings.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "net/address.h"

namespace tinyauth {
namespace {

// RFC 9110 token characters.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return kSymbols.find(c) != std::string_view::npos;
}

// Length and syntax of one configured name; the folded name on success.
base::Result<std::string> header_name(std::string_view name) {
    if (name.size() > kMaxHeaderNameBytes) return base::fail("Tinyauth header name exceeds 128 bytes");
    // The empty name needs its own test, because all_of is true for an empty range.
    if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
        return base::fail("invalid HTTP header name");
    }
    return base::to_lower_ascii(name);
}

// Expects a folded name. Beyond the fixed list only x- names that identity_header accepts pass:
// x-team does, while x-forwarded-for and remote-user do not. x-api-key passes through the list
// alone, as identity_header refuses it.
bool safe_request_header(std::string_view name) {
    constexpr std::array<std::string_view, 6> kSafe = {"cookie",     "accept",          "authorization",
                                                       "user-agent", "accept-language", "x-api-key"};
    if (std::find(kSafe.begin(), kSafe.end(), name) != kSafe.end()) return true;
    return name.starts_with("x-") && identity_header(name);
}

// "localhost", an IPv4 address whose first octet is 127, or ::1.
bool loopback_host(const Url& url) {
    if (!url.host) return false;
    std::string_view host = *url.host;
    // An IPv6 host in a URL stands in brackets, so [::1] is reduced to ::1 before parsing.
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    if (host == "localhost") return true;
    const auto address = net::parse_ip_address(host);
    if (!address) return false;
    return address->is_v4() ? address->bytes[0] == 127 : address->is_loopback();
}

base::Result<Url> parse_verification_url(std::string_view text) {
    auto url = ZG_TRY(http_url(text));
    if (url.query) return base::fail("Tinyauth verification URL cannot include a query");
    return url;
}

base::Result<Url> parse_login_url(std::string_view text) {
    auto url = ZG_TRY(http_url(text));
    if (url.scheme == "http" && !loopback_host(url)) return base::fail("public Tinyauth login URL must use HTTPS");
    return url;
}

}  // namespace

// Compares case-sensitively, so callers pass folded names. The exclusions matter for the x- prefix
// only: x-real-ip, x-request-id and the forwarded and original families describe the request, not
// the user.
bool identity_header(std::string_view name) {
    if (!name.starts_with("remote-") && !name.starts_with("x-")) return false;
    if (name == "x-real-ip" || name == "x-api-key" || name == "x-request-id") return false;
    return !name.starts_with("x-forwarded-") && !name.starts_with("x-original-");
}

base::Status Settings::validate() const {
    // Each limit has its own range and connecting must fit into the total: 5 and 10 seconds pass,
    // 10 and 5 do not.
    if (connect_timeout_seconds < 1 || connect_timeout_seconds > 30 || timeout_seconds < 1 || timeout_seconds > 60 ||
        connect_timeout_seconds > timeout_seconds) {
        return base::fail("Tinyauth timeouts require 1..30s connect <= 1..60s total");
    }
    if (request_headers.size() > kMaxHeaderNames || response_headers.size() > kMaxHeaderNames) {
        return base::fail("at most 32 Tinyauth header names per direction");
    }
    for (const auto& name : request_headers) {
        const auto folded = ZG_TRY(header_name(name));
        if (!safe_request_header(folded)) return base::fail("unsafe Tinyauth request header: " + folded);
    }
    std::vector<std::string> seen;
    for (const auto& name : response_headers) {
        // Folding comes before the search, so Remote-User and remote-user are duplicates.
        auto folded = ZG_TRY(header_name(name));
        if (!identity_header(folded) || std::find(seen.begin(), seen.end(), folded) != seen.end()) {
            return base::fail("Tinyauth response headers must be unique Remote-* or safe X-* names");
        }
        seen.push_back(std::move(folded));
    }
    // Disabled settings may hold unfinished URLs; these are checked once the switch is on.
    if (!enabled) return {};
    ZG_TRY(parse_verification_url(url));
    ZG_TRY(parse_login_url(login_url));
    return {};
}

// Three outcomes: an error for invalid settings, an empty optional for valid ones that are
// switched off, and the compiled form otherwise.
base::Result<std::optional<Compiled>> Settings::compile() const {
    ZG_TRY_STATUS(validate());
    if (!enabled) return std::optional<Compiled>{};
    Compiled compiled;
    compiled.verify_uri = ZG_TRY(parse_verification_url(url));
    // Only a bare root path is replaced by the default; a URL with any other path keeps it.
    if (compiled.verify_uri.path == "/") compiled.verify_uri.path = kDefaultVerifyPath;
    compiled.login_url = ZG_TRY(parse_login_url(login_url));
    for (const auto& name : request_headers) compiled.request_headers.push_back(base::to_lower_ascii(name));
    for (const auto& name : response_headers) compiled.response_headers.push_back(base::to_lower_ascii(name));
    compiled.timeout = std::chrono::seconds(timeout_seconds);
    compiled.redirect_forbidden = redirect_forbidden;
    return std::optional<Compiled>{std::move(compiled)};
}

}  // namespace tinyauth
