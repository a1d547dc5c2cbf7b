/*
 * Expands one X-macro list twice, first into the enumerators of an enum and then into a constexpr
 * table of rows, so an enumerator's numeric value is also the index of its row. Both expansions
 * put a hand-written `none` ahead of the list, which keeps the two aligned from zero. The
 * accessors all go through one lookup that casts the enumerator to an index. A new entry therefore
 * needs only a line in the list, and its position matters only for the numeric value it gets.
 */
#pragma once
// Why the proxy answered a request itself: every local error the pipeline gives, declared once
// as X(token, status, retry_after, text). `proxy::error` builds the answer of a reason from its
// row: the status, the text (or the built-in page of the status), and `retry-after` "1" where
// the row says so. The token is recorded on the request's flow and exchange record, so code and
// tests learn what happened from it, not from the text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace proxy {

// clang-format off
#define ZG_PROXY_REASONS(X)                                                                                         \
    X(inflight_limit,              503, false, "ZelGate: in-flight limit reached\n")                                \
    X(connect_unsupported,         501, false, "ZelGate: CONNECT is not supported\n")                               \
    X(invalid_authority,           400, false, "ZelGate: invalid or conflicting request authority\n")               \
    X(invalid_hostname,            400, false, "ZelGate: invalid hostname\n")                                       \
    X(invalid_websocket_upgrade,   400, false, "ZelGate: invalid or unsupported WebSocket upgrade\n")               \
    X(unsupported_connect_protocol, 501, false, "ZelGate: unsupported Extended CONNECT protocol\n")                 \
    X(invalid_h2_websocket,        400, false, "ZelGate: invalid HTTP/2 WebSocket Extended CONNECT\n")              \
    X(invalid_h3_websocket,        400, false, "ZelGate: invalid HTTP/3 WebSocket Extended CONNECT\n")              \
    X(ambiguous_path,              400, false, "ZelGate: ambiguous request path\n")                                 \
    X(http2_disabled,              421, false, "ZelGate: HTTP/2 is disabled for this vhost\n")                      \
    X(http3_disabled,              421, false, "ZelGate: HTTP/3 is disabled for this vhost\n")                      \
    X(rfc8441_disabled,            421, false, "ZelGate: RFC 8441 WebSocket transport is not enabled for this vhost\n") \
    X(rfc9220_disabled,            421, false, "ZelGate: RFC 9220 WebSocket transport is not enabled for this vhost\n") \
    X(invalid_forwarding_context,  400, false, "ZelGate: invalid forwarding context\n")                             \
    X(invalid_cloudflare_address,  400, false, "ZelGate: invalid Cloudflare client address\n")                      \
    X(country_denied,              403, false, "ZelGate: country access policy denied this request\n")              \
    X(rate_limited,                429, false, "ZelGate: request rate limit exceeded\n")                            \
    X(access_denied,               403, false, "ZelGate: denied by access policy\n")                                \
    X(redirect_unrenderable,       500, false, "ZelGate: redirect target could not be rendered\n")                  \
    X(websocket_disabled,          403, false, "ZelGate: WebSocket access is disabled for this host\n")             \
    X(no_route,                    404, false, "ZelGate: no route for this host/path\n")                            \
    X(member_busy,                 503, true,  "ZelGate: backend concurrency limit reached\n")                      \
    X(no_healthy_member,           503, true,  "ZelGate: no healthy backend in this vhost pool\n")                  \
    X(invalid_request_body,        400, false, "ZelGate: invalid or incomplete request body\n")                     \
    X(request_body_timeout,        408, false, "ZelGate: request body timed out\n")                                \
    X(invalid_rewritten_target,    400, false, "ZelGate: invalid rewritten request target\n")                       \
    X(invalid_target,              400, false, "ZelGate: invalid request target\n")                                 \
    X(websocket_state_lost,        500, false, "ZelGate: WebSocket exchange state unavailable\n")                   \
    X(websocket_handshake_unbuilt, 500, false, "ZelGate: failed to build WebSocket handshake\n")                    \
    X(h2_request_stream_lost,      500, false, "ZelGate: HTTP/2 WebSocket request stream unavailable\n")            \
    X(upstream_timeout,            504, false, "ZelGate: upstream response deadline exceeded\n")                    \
    X(connect_failure,             503, true,  "ZelGate: upstream unavailable (DNS, TCP or TLS connection failed)\n") \
    X(protocol_error,              502, false, "ZelGate: upstream did not provide a valid HTTP response\n")         \
    X(unsolicited_upgrade,         502, false, "ZelGate: unsolicited upstream upgrade\n")                           \
    X(h2_websocket_switched,       502, false, "ZelGate: HTTP/2 WebSocket upstream returned HTTP/1.1 switching protocols\n") \
    X(invalid_h2_websocket_answer, 502, false, "ZelGate: invalid upstream HTTP/2 WebSocket handshake\n")            \
    X(websocket_2xx_unswitched,    502, false, "ZelGate: HTTP/1.1 WebSocket upstream returned 2xx without switching protocols\n") \
    X(invalid_websocket_answer,    502, false, "ZelGate: invalid upstream WebSocket handshake\n")                   \
    X(upgrade_cancelled,           503, false, "ZelGate: WebSocket upgrade cancelled\n")                            \
    X(upstream_upgrade_failed,     502, false, "ZelGate: upstream WebSocket upgrade failed\n")                      \
    X(transform_failed,            502, false, "ZelGate: upstream response body could not be transformed\n")      \
    X(no_cached_response,          504, false, "ZelGate: no reusable cached response\n")
// clang-format on

#define ZG_PROXY_REASON_ENUMERATOR_(token, ...) token,
// `none`: the proxy did not answer the request itself (or answered it with something other than
// a local error: a page, a redirect, an authentication refusal).
enum class Reason : std::uint8_t { none, ZG_PROXY_REASONS(ZG_PROXY_REASON_ENUMERATOR_) };
#undef ZG_PROXY_REASON_ENUMERATOR_

// An aggregate filled positionally by the row macro, so the order of the members has to match the
// order of the macro's initialisers. The views refer to string literals, so a row owns nothing and
// can be copied freely.
struct ReasonRow {
    // The enumerator's own spelling, made by the preprocessor; renaming an entry in the list also
    // changes the string that gets recorded.
    std::string_view token;
    // Zero only in the `none` row. Brace initialisation rejects a listed constant that does not
    // fit in 16 bits at compile time.
    std::uint16_t status = 0;
    // Set per row and not derived from the status: `member_busy`, `no_healthy_member` and
    // `connect_failure` have it, while `inflight_limit` and `upgrade_cancelled` are also 503 but
    // do not.
    bool retry_after = false;  // the answer carries "retry-after: 1"
    // Ends in a newline in every listed row and is empty for `none`.
    std::string_view text;
};

namespace detail {
// `#token` quotes the argument as written, so the `rate_limited` entry becomes
// ReasonRow{"rate_limited", 429, false, ...}. The comma after each row also follows the last one,
// which a braced list allows.
#define ZG_PROXY_REASON_ROW_(token, status, retry_after, text) ReasonRow{#token, status, retry_after, text},
// The array's length and element type are deduced from the initialisers, which is why each spells
// out ReasonRow. The first row must stay `none`: removing or moving it would shift every reason
// onto a neighbour's status and text.
inline constexpr std::array kReasonRows = {ReasonRow{"none", 0, false, ""}, ZG_PROXY_REASONS(ZG_PROXY_REASON_ROW_)};
#undef ZG_PROXY_REASON_ROW_
}  // namespace detail

// Counts `none` as well, so it is one more than the number of list entries, and an array of this
// size can be indexed by any declared reason. The enum's 8-bit type leaves room for 256 values
// including `none`.
inline constexpr std::size_t kReasons = detail::kReasonRows.size();

// There is no bounds check, so the argument must be a declared enumerator and not an arbitrary
// integer cast to the type. For example `connect_unsupported` is the second list entry, has value
// 2 after `none` and `inflight_limit`, and finds the row with status 501. The reference points
// into the static table and stays valid for the whole run.
constexpr const ReasonRow& row(Reason reason) { return detail::kReasonRows[static_cast<std::size_t>(reason)]; }
// The view covers a literal, so it may be stored without copying.
constexpr std::string_view name(Reason reason) { return row(reason).token; }
// Gives 0 for `none`, which is not an HTTP status, so rule that reason out before building an
// answer from this.
constexpr std::uint16_t status_of(Reason reason) { return row(reason).status; }
constexpr std::string_view text_of(Reason reason) { return row(reason).text; }

}  // namespace proxy
