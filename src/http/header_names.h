#pragma once
// Well-known header names, interned once. A header whose name is in this table carries its
// token, so hot-path questions ("is this hop-by-hop?", "is this content-length?") are an integer
// compare or a flag test instead of a case-insensitive string compare.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/ascii.h"

namespace http {

// Properties of a well-known name.
enum HeaderFlag : std::uint8_t {
    kHopByHop = 1 << 0,     // connection-scoped: never forwarded by a proxy
    kH2Forbidden = 1 << 1,  // connection-specific: must not appear in an HTTP/2 or HTTP/3 message
};

// X(enumerator, "lower-case name", flags)
#define ZG_HTTP_HEADER_NAMES(X)                                                \
    X(accept, "accept", 0)                                                     \
    X(accept_charset, "accept-charset", 0)                                     \
    X(accept_encoding, "accept-encoding", 0)                                   \
    X(accept_language, "accept-language", 0)                                   \
    X(accept_ranges, "accept-ranges", 0)                                       \
    X(access_control_allow_credentials, "access-control-allow-credentials", 0) \
    X(access_control_allow_headers, "access-control-allow-headers", 0)         \
    X(access_control_allow_methods, "access-control-allow-methods", 0)         \
    X(access_control_allow_origin, "access-control-allow-origin", 0)           \
    X(access_control_expose_headers, "access-control-expose-headers", 0)       \
    X(access_control_max_age, "access-control-max-age", 0)                     \
    X(access_control_request_headers, "access-control-request-headers", 0)     \
    X(access_control_request_method, "access-control-request-method", 0)       \
    X(age, "age", 0)                                                           \
    X(allow, "allow", 0)                                                       \
    X(alt_svc, "alt-svc", 0)                                                   \
    X(authorization, "authorization", 0)                                       \
    X(cache_control, "cache-control", 0)                                       \
    X(cdn_cache_control, "cdn-cache-control", 0)                               \
    X(cf_connecting_ip, "cf-connecting-ip", 0)                                 \
    X(connection, "connection", kHopByHop | kH2Forbidden)                      \
    X(content_disposition, "content-disposition", 0)                           \
    X(content_encoding, "content-encoding", 0)                                 \
    X(content_language, "content-language", 0)                                 \
    X(content_length, "content-length", 0)                                     \
    X(content_location, "content-location", 0)                                 \
    X(content_range, "content-range", 0)                                       \
    X(content_security_policy, "content-security-policy", 0)                   \
    X(content_type, "content-type", 0)                                         \
    X(cookie, "cookie", 0)                                                     \
    X(cross_origin_embedder_policy, "cross-origin-embedder-policy", 0)         \
    X(cross_origin_opener_policy, "cross-origin-opener-policy", 0)             \
    X(cross_origin_resource_policy, "cross-origin-resource-policy", 0)         \
    X(date, "date", 0)                                                         \
    X(etag, "etag", 0)                                                         \
    X(expect, "expect", 0)                                                     \
    X(expires, "expires", 0)                                                   \
    X(forwarded, "forwarded", 0)                                               \
    X(from, "from", 0)                                                         \
    X(host, "host", 0)                                                         \
    X(http2_settings, "http2-settings", kH2Forbidden)                          \
    X(if_match, "if-match", 0)                                                 \
    X(if_modified_since, "if-modified-since", 0)                               \
    X(if_none_match, "if-none-match", 0)                                       \
    X(if_range, "if-range", 0)                                                 \
    X(if_unmodified_since, "if-unmodified-since", 0)                           \
    X(keep_alive, "keep-alive", kHopByHop | kH2Forbidden)                      \
    X(last_modified, "last-modified", 0)                                       \
    X(link, "link", 0)                                                         \
    X(location, "location", 0)                                                 \
    X(max_forwards, "max-forwards", 0)                                         \
    X(origin, "origin", 0)                                                     \
    X(permissions_policy, "permissions-policy", 0)                             \
    X(pragma, "pragma", 0)                                                     \
    X(proxy_authenticate, "proxy-authenticate", kHopByHop)                     \
    X(proxy_authorization, "proxy-authorization", kHopByHop)                   \
    X(proxy_connection, "proxy-connection", kHopByHop | kH2Forbidden)          \
    X(range, "range", 0)                                                       \
    X(referer, "referer", 0)                                                   \
    X(referrer_policy, "referrer-policy", 0)                                   \
    X(retry_after, "retry-after", 0)                                           \
    X(sec_websocket_accept, "sec-websocket-accept", 0)                         \
    X(sec_websocket_extensions, "sec-websocket-extensions", 0)                 \
    X(sec_websocket_key, "sec-websocket-key", 0)                               \
    X(sec_websocket_protocol, "sec-websocket-protocol", 0)                     \
    X(sec_websocket_version, "sec-websocket-version", 0)                       \
    X(server, "server", 0)                                                     \
    X(server_timing, "server-timing", 0)                                       \
    X(set_cookie, "set-cookie", 0)                                             \
    X(strict_transport_security, "strict-transport-security", 0)               \
    X(surrogate_control, "surrogate-control", 0)                               \
    X(te, "te", kHopByHop)                                                     \
    X(trailer, "trailer", kHopByHop)                                           \
    X(transfer_encoding, "transfer-encoding", kHopByHop | kH2Forbidden)        \
    X(upgrade, "upgrade", kHopByHop | kH2Forbidden)                            \
    X(user_agent, "user-agent", 0)                                             \
    X(vary, "vary", 0)                                                         \
    X(via, "via", 0)                                                           \
    X(www_authenticate, "www-authenticate", 0)                                 \
    X(x_cache, "x-cache", 0)                                                   \
    X(x_content_type_options, "x-content-type-options", 0)                     \
    X(x_forwarded_for, "x-forwarded-for", 0)                                   \
    X(x_forwarded_host, "x-forwarded-host", 0)                                 \
    X(x_forwarded_port, "x-forwarded-port", 0)                                 \
    X(x_forwarded_proto, "x-forwarded-proto", 0)                               \
    X(x_forwarded_uri, "x-forwarded-uri", 0)                                   \
    X(x_frame_options, "x-frame-options", 0)                                   \
    X(x_real_ip, "x-real-ip", 0)                                               \
    X(x_request_id, "x-request-id", 0)                                         \
    X(x_xss_protection, "x-xss-protection", 0)                                 \
    X(x_zelgate_request_id, "x-zelgate-request-id", 0)                         \
    X(x_zelgate_revision, "x-zelgate-revision", 0)

// A well-known name; `none` marks a name outside the table.
enum class Token : std::uint16_t {
    none = 0,
#define ZG_HTTP_TOKEN_ENUM(id, text, flags) id,
    ZG_HTTP_HEADER_NAMES(ZG_HTTP_TOKEN_ENUM)
#undef ZG_HTTP_TOKEN_ENUM
        count_
};

inline constexpr std::size_t kTokenCount = static_cast<std::size_t>(Token::count_);

// The token of a name, ignoring ASCII case; Token::none when the name is not well known.
Token lookup_token(std::string_view name) noexcept;

namespace detail {

struct TokenInfo {
    std::string_view name;
    std::uint8_t flags;
};

// Indexed by Token; read on every pass over a message's fields, so the lookups below inline.
inline constexpr std::array<TokenInfo, kTokenCount> kTokenTable = {{{"", 0},
#define ZG_HTTP_TOKEN_INFO(id, text, flags) {text, static_cast<std::uint8_t>(flags)},
                                                                    ZG_HTTP_HEADER_NAMES(ZG_HTTP_TOKEN_INFO)
#undef ZG_HTTP_TOKEN_INFO
}};

}  // namespace detail

// The lower-case name of a token ("" for Token::none).
inline std::string_view token_name(Token t) noexcept {
    const auto i = static_cast<std::size_t>(t);
    return i < kTokenCount ? detail::kTokenTable[i].name : std::string_view();
}

// The HeaderFlag bits of a token (0 for Token::none).
inline std::uint8_t token_flags(Token t) noexcept {
    const auto i = static_cast<std::size_t>(t);
    return i < kTokenCount ? detail::kTokenTable[i].flags : 0;
}

// A header name as callers pass it: either a token (no lookup) or text (looked up once).
// Converts implicitly from both, so `headers.get(Token::host)` and `headers.get("Host")` work.
class HeaderName {
public:
    constexpr HeaderName(Token t) noexcept : token_(t) {}  // NOLINT: implicit by design
    HeaderName(std::string_view text) noexcept : token_(lookup_token(text)), text_(text) {}  // NOLINT
    HeaderName(const char* text) noexcept : HeaderName(std::string_view(text)) {}  // NOLINT

    Token token() const noexcept { return token_; }
    // The name as given (for tokens, the interned lower-case name).
    std::string_view text() const noexcept { return token_ == Token::none ? text_ : token_name(token_); }

private:
    Token token_ = Token::none;
    std::string_view text_;
};

// A field-name token character (RFC 9110 tchar).
bool is_tchar(char c) noexcept;
bool is_valid_header_name(std::string_view name) noexcept;
// A field value that can be written on the wire: no CR, LF or NUL.
bool is_valid_header_value(std::string_view value) noexcept;
// Every octet is a horizontal tab or visible ASCII / space (0x20..0x7E).
bool is_textual(std::string_view value) noexcept;
// value with leading and trailing spaces and tabs (optional white space) removed.
constexpr std::string_view trim_ows(std::string_view value) noexcept { return base::trim_ascii(value, " \t"); }

}  // namespace http
