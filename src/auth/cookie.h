#pragma once
// The session cookie "zelgate_session": the value that grants it and the reader that takes the
// session token out of a request's Cookie headers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace auth {

inline constexpr std::string_view kSessionCookie = "zelgate_session";

// "zelgate_session=<token>; Path=/; HttpOnly; SameSite=Strict; Max-Age=<n>" (n at least 1),
// then "; Secure" when `secure`.
std::string session_cookie(std::string_view token, bool secure, std::int64_t max_age);

// The clearing form: Max-Age=0.
std::string cleared_session_cookie(bool secure);

// The session token of the request: the one "zelgate_session" cookie over every Cookie header,
// exactly 64 hexadecimal digits (case kept). Nothing when a Cookie value holds a byte outside
// visible ASCII and tab, when two session cookies are present, or the value is malformed.
std::optional<std::string> cookie_secret(const http::Headers& headers);

}  // namespace auth
