#pragma once
// The common shape of administration answers: the JSON error, the security headers every
// answer leaving the guard carries, the answer to a missing session, and the reader of headers
// that must occur exactly once.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "http/message.h"

namespace admin {

inline constexpr std::string_view kPanelPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "object-src 'none'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
inline constexpr std::string_view kDocumentationPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data:; font-src 'self'; object-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'";

// `status` with the compact JSON body {"error": code} and "application/json".
http::Response reject(std::uint16_t status, std::string_view code);

// A 200 (or `status`) answer with a JSON text body and "application/json".
http::Response json_answer(std::string body, std::uint16_t status = 200);

// `status` with a plain-text body ("text/plain; charset=utf-8").
http::Response plain_text(std::uint16_t status, std::string text);

// One path segment percent-decoded; fails on a malformed escape or a result that is not UTF-8.
std::expected<std::string, std::string> percent_decode_segment(std::string_view segment);

// Sets cache-control, x-content-type-options, referrer-policy, x-frame-options,
// content-security-policy (the panel policy) and permissions-policy, replacing earlier values,
// and removes server and x-powered-by.
void secure(http::Response& response);

// 303 to "/?next=docs" for GET and HEAD of "/docs" and "/docs/"; otherwise 401 "auth.required".
http::Response unauthorized(const http::Method& method, std::string_view path);

// The value of a header present exactly once and made only of tab and 0x20..0x7E.
std::optional<std::string_view> single_header(const http::Headers& headers, http::HeaderName name);

// Whether every byte is tab or 0x20..0x7E.
bool visible_ascii(std::string_view value);

// 200 {"logged_out":true} with the clearing session cookie as its only Set-Cookie.
http::Response logged_out(bool secure);

}  // namespace admin
