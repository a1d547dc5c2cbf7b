#pragma once
// WebSocket opening handshakes: whether a client request is a well-formed handshake on one of
// the three transports (HTTP/1.1 Upgrade, Extended CONNECT over HTTP/2 or HTTP/3), what the
// forwarder needs from it for the upstream handshake, and whether the backend's answer completes
// it. Pure functions: nothing here changes its input. Each refusal is an error with one fixed
// message naming the rule that failed; clients never see these messages.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/headers.h"
#include "http/message.h"

namespace proxy::websocket {

enum class ClientTransport : std::uint8_t {
    Http1Upgrade = 0,
    Http2ExtendedConnect = 1,
    Http3ExtendedConnect = 2,
};

// At most this many subprotocols may be offered.
inline constexpr std::size_t kMaxProtocols = 32;

struct Handshake {
    // The Sec-WebSocket-Accept value expected in the backend's 101 answer.
    std::string accept;
    // The offered subprotocols in order, none empty, at most kMaxProtocols.
    std::vector<std::string> protocols;
    // The key sent to an HTTP/1.1 backend for an HTTP/2 or HTTP/3 client; an HTTP/1.1 client's
    // own key is forwarded instead.
    std::optional<std::string> upstream_key;
    ClientTransport client_transport = ClientTransport::Http1Upgrade;

    friend bool operator==(const Handshake&, const Handshake&) = default;
};

// The error of reading a value that is not text (tab and 0x20..0x7E only) as text.
inline constexpr std::string_view kNotText = "header value is not visible ASCII text";

// True when some textual value of `name` has a ","-separated token that, trimmed of spaces and
// tabs, equals `token` ignoring ASCII case; other values are skipped.
bool has_token(const http::Headers& headers, http::HeaderName name, std::string_view token);

// The one value of a header that must occur exactly once; absent or repeated fails with
// "WebSocket header must occur once", a value that is not text with kNotText.
base::Result<std::string_view> single(const http::Headers& headers, http::HeaderName name);

// The offered subprotocols: every Sec-WebSocket-Protocol value split at ",", each token trimmed,
// case kept, in order. More than kMaxProtocols or an empty token fails with
// "invalid WebSocket protocols"; no header gives none.
base::Result<std::vector<std::string>> protocols(const http::Request& request);

// Base64 of the SHA-1 of the key text (as received, not decoded) followed by the fixed GUID.
std::string accept_for_key(std::string_view key);

// The HTTP/1.1 Upgrade handshake.
base::Result<Handshake> validate(const http::Request& request);
// Extended CONNECT over HTTP/2, with a fresh key for the backend.
base::Result<Handshake> validate_h2(const http::Request& request);
// Extended CONNECT over HTTP/3, with a fresh key for the backend.
base::Result<Handshake> validate_h3(const http::Request& request);

// The Extended CONNECT protocol the HTTP/2 server attached to the request, if any.
std::optional<std::string_view> h2_protocol(const http::Request& request);
// The Extended CONNECT protocol the HTTP/3 server attached to the request, if any.
std::optional<std::string_view> h3_protocol(const http::Request& request);

// The backend's HTTP/1.1 101 answer (the status was checked by the caller); `legacy` accepts the
// looser answers of older backends.
base::Status validate_response(const http::Headers& headers, const Handshake& handshake, bool legacy);
// The backend's HTTP/2 2xx answer to an Extended CONNECT (the status was checked by the caller).
base::Status validate_h2_response(const http::Headers& headers, const Handshake& handshake);

}  // namespace proxy::websocket
