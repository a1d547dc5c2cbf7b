#pragma once
// Header-map operations of a proxied exchange: connection-scoped (hop-by-hop) headers never cross
// the proxy, upgrade requests are recognised, and the administration session cookie
// "zelgate_session" never reaches a backend nor is set by one. Every operation changes the map in
// place and never fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"

namespace proxy::headers {

// The administration panel's session cookie, compared byte for byte.
inline constexpr std::string_view kAdminCookie = "zelgate_session";

// Removes the names the Connection header nominates, then connection, keep-alive,
// proxy-connection, transfer-encoding, upgrade, trailer, te, proxy-authenticate and
// proxy-authorization, each with all its values.
void strip_hop_by_hop(http::Headers& headers);

// Removes every field whose name, read with "_" as "-", is a field the proxy sets or strips on
// the way upstream (hop-by-hop, Host, the forwarding fields, x-request-id, and any x-forwarded-*
// or x-original-*) without being spelled that way: X_Forwarded_For, x_real_ip. Servers that map
// header names to variables (CGI, PHP, WSGI) would merge such a field with the real one. Other
// names with "_" stay.
void strip_underscore_aliases(http::Headers& headers);

// Removes the trailer fields a proxy must not pass on: those that are never valid as trailers
// (framing, routing, authentication and cookies, request modifiers, response control data, the
// content's processing), hop-by-hop ones, the proxy's own forwarding fields (any x-forwarded-*
// and x-original-* included) and their "_" spellings.
void strip_trailer_fields(http::Headers& trailers);

// Any Upgrade header, or a textual Connection value with the token "upgrade".
bool requests_upgrade(const http::Headers& headers);

// Rebuilds the Cookie headers into one without the administration cookie (pieces without "="
// and non-textual values are dropped too) and returns the removed "name=value" pieces in order.
std::vector<std::string> strip_admin_cookie(http::Headers& headers);

// Puts pairs taken by strip_admin_cookie back, after the textual Cookie values there are now, as
// one Cookie header. Nothing changes for an empty list.
void restore_admin_cookie(http::Headers& headers, const std::vector<std::string>& pairs);

// Removes every Set-Cookie value that is not textual, has no "=" or would set the
// administration cookie; the others keep their order, bytes and sensitivity.
void strip_admin_set_cookie(http::Headers& headers);

// The Cookie values of a map, each without the pairs named `name`, one at a time: a non-textual
// value as it is, else its remaining ";"-pieces (trimmed, empty pieces and pieces without "="
// kept) joined by "; " and trimmed; a value left empty is skipped. The map must outlive the
// sequence and stay unchanged while it is read.
class CookieValuesWithout {
public:
    CookieValuesWithout(const http::Headers& headers, std::string_view name) : headers_(headers), name_(name) {}

    // The next value; none at the end.
    std::optional<std::string> next();

private:
    const http::Headers& headers_;
    std::string_view name_;
    std::size_t index_ = 0;
    bool started_ = false;
    bool done_ = false;
};

inline CookieValuesWithout cookie_values_without(const http::Headers& headers, std::string_view name) {
    return CookieValuesWithout(headers, name);
}

}  // namespace proxy::headers
