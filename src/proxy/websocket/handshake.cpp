/*
 * Checks both halves of a WebSocket opening handshake: the client's request first, then the
 * backend's answer against what the request produced. The three request validators yield a
 * Handshake holding the expected accept value and the offered subprotocols, and the response
 * validators compare with it. The two Extended CONNECT forms share one routine driven by a small
 * table, while HTTP/1.1 has its own rules. Checks run in a fixed order and the first failure
 * decides the message.
 */
#include "proxy/websocket/handshake.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

#include "base/ascii.h"
#include "base/tokens.h"
#include "base/base64.h"
#include "base/digest.h"
#include "http/connect_protocol.h"
#include "http/header_names.h"

namespace proxy::websocket {

namespace {

// Fixed by RFC 6455; a different value would make the accept comparison fail with every conforming
// backend.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The trailing dash is part of the prefix: "Sec-WebSocket-Key" matches in any case, while
// "sec-websocket" alone does not.
bool starts_with_sec_websocket(std::string_view token) {
    constexpr std::string_view kPrefix = "sec-websocket-";
    return token.size() >= kPrefix.size() && base::iequals_ascii(token.substr(0, kPrefix.size()), kPrefix);
}

// Every Connection value is text and none of its tokens names a handshake field.
base::Status connection_nominates_nothing(const http::Headers& headers, std::string_view message) {
    // Connection may be repeated, so the search resumes one past the last hit until none is left.
    // A field named in Connection applies to one hop only and may be dropped on the way, which
    // would break the handshake: "Upgrade, Sec-WebSocket-Key" is refused.
    for (std::size_t i = headers.find(http::Token::connection); i != http::Headers::npos;
         i = headers.find(http::Token::connection, i + 1)) {
        const std::string_view value = headers.value_at(i);
        if (!http::is_textual(value)) return base::fail(std::string(kNotText));
        if (base::any_piece(value, ',', starts_with_sec_websocket)) return base::fail(std::string(message));
    }
    return {};
}

// A fresh key: 16 bytes from the system's random source, in Base64.
base::Result<std::string> fresh_key() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal. The loop asks for
    // the rest: after 10 bytes it requests the remaining 6 behind them.
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return base::fail("no random bytes for a WebSocket key");
        }
        filled += static_cast<std::size_t>(got);
    }
    // 16 bytes become 24 Base64 characters, the key length that validate also demands from
    // HTTP/1.1 clients.
    return base::base64_encode(bytes);
}

// The subprotocol the backend chose, when it chose one, must be one the client offered.
base::Status chosen_protocol_offered(const http::Headers& headers, const Handshake& handshake) {
    if (!headers.contains(http::Token::sec_websocket_protocol)) return {};
    // A repeated header fails here, because the backend may choose only one subprotocol.
    const std::string_view chosen = ZG_TRY(single(headers, http::Token::sec_websocket_protocol));
    for (const auto& offered : handshake.protocols) {
        // The comparison is exact, including case: an offered "chat" does not cover a chosen
        // "Chat".
        if (offered == chosen) return {};
    }
    return base::fail("upstream chose an unoffered subprotocol");
}

// What differs between the HTTP/2 and HTTP/3 handshakes. The message fields are views, so they
// must refer to text that outlives the check, such as the literals used below.
struct ConnectForm {
    http::Version version;
    std::optional<std::string_view> (*protocol)(const http::Request&);
    ClientTransport transport;
    std::string_view requires_connect;
    std::string_view h1_only_field;
};

// The common Extended CONNECT check. It refuses on the method, version and protocol before looking
// at headers, and makes the random key only after the header fields have passed.
base::Result<Handshake> validate_connect(const http::Request& request, const ConnectForm& form) {
    if (request.method != http::MethodKind::connect || request.version != form.version) {
        return base::fail(std::string(form.requires_connect));
    }
    // An absent protocol compares unequal too, so a plain CONNECT is refused by the same test.
    if (form.protocol(request) != std::optional<std::string_view>("websocket")) {
        return base::fail("Extended CONNECT protocol is not websocket");
    }
    // Presence alone is enough to refuse, whatever the value: even "Content-Length: 0", which
    // validate accepts over HTTP/1.1, fails here.
    for (const http::Token token :
         {http::Token::connection, http::Token::upgrade, http::Token::sec_websocket_key,
          http::Token::sec_websocket_accept, http::Token::transfer_encoding, http::Token::content_length}) {
        if (request.headers.contains(token)) return base::fail(std::string(form.h1_only_field));
    }
    const std::string_view version = ZG_TRY(single(request.headers, http::Token::sec_websocket_version));
    if (version != "13") return base::fail("WebSocket version must be 13");
    Handshake handshake;
    // Extended CONNECT carries no key, but an HTTP/1.1 backend needs one. The accept value is
    // derived from this new key, so both must stay together for validate_response to succeed.
    handshake.upstream_key = ZG_TRY(fresh_key());
    handshake.accept = accept_for_key(*handshake.upstream_key);
    handshake.protocols = ZG_TRY(protocols(request));
    handshake.client_transport = form.transport;
    return handshake;
}

}  // namespace

bool has_token(const http::Headers& headers, http::HeaderName name, std::string_view token) {
    return headers.has_token(name, token);
}

// The result is a view, so callers must not keep it longer than the headers it was read from.
base::Result<std::string_view> single(const http::Headers& headers, http::HeaderName name) {
    const auto value = headers.single(name);
    if (!value) return base::fail("WebSocket header must occur once");
    if (!http::is_textual(*value)) return base::fail(std::string(kNotText));
    return *value;
}

base::Result<std::vector<std::string>> protocols(const http::Request& request) {
    std::vector<std::string> out;
    for (std::size_t i = request.headers.find(http::Token::sec_websocket_protocol); i != http::Headers::npos;
         i = request.headers.find(http::Token::sec_websocket_protocol, i + 1)) {
        const std::string_view value = request.headers.value_at(i);
        if (!http::is_textual(value)) return base::fail(std::string(kNotText));
        // Returning false stops the split and fails the whole list. The limit counts across all
        // header values because `out` is shared: with 32 tokens stored, the next one is refused.
        // "chat, superchat" gives two entries, while "chat,,superchat" fails at the empty piece.
        const bool valid = base::for_each_piece(value, ',', [&](std::string_view token) {
            if (token.empty() || out.size() == kMaxProtocols) return false;
            out.emplace_back(token);
            return true;
        });
        if (!valid) return base::fail("invalid WebSocket protocols");
    }
    return out;
}

// For a 24-character key, 60 bytes are hashed, and the 20-byte digest becomes 28 Base64
// characters.
std::string accept_for_key(std::string_view key) {
    std::string text;
    text.reserve(key.size() + kGuid.size());
    text.append(key);
    text.append(kGuid);
    return base::base64_encode(base::sha1(text));
}

// Leaves upstream_key empty, since the client's own key goes to the backend and the accept value
// is computed from that key.
base::Result<Handshake> validate(const http::Request& request) {
    const http::Headers& headers = request.headers;
    if (request.method != http::MethodKind::get || request.version != http::kHttp11) {
        return base::fail("WebSocket requires HTTP/1.1 GET");
    }
    // Upgrade must be a single value equal to "websocket", while Connection may list other tokens
    // beside "upgrade", as in "keep-alive, Upgrade".
    const std::string_view upgrade = ZG_TRY(single(headers, http::Token::upgrade));
    if (!base::iequals_ascii(upgrade, "websocket")) return base::fail("invalid WebSocket upgrade");
    if (!has_token(headers, http::Token::connection, "upgrade")) return base::fail("invalid WebSocket upgrade");
    const std::string_view version = ZG_TRY(single(headers, http::Token::sec_websocket_version));
    if (version != "13") return base::fail("WebSocket version must be 13");
    const std::string_view key = ZG_TRY(single(headers, http::Token::sec_websocket_key));
    if (key.size() != 24) return base::fail("invalid WebSocket key");
    const std::string decoded = ZG_TRY(base::base64_decode(key));
    // The length of the text does not settle this: 24 Base64 characters can stand for 16, 17 or 18
    // bytes, depending on the padding.
    if (decoded.size() != 16) return base::fail("invalid WebSocket key");
    if (headers.contains(http::Token::transfer_encoding)) {
        return base::fail("WebSocket handshake cannot contain a transfer body");
    }
    if (headers.contains(http::Token::content_length)) {
        const auto lengths = headers.get_all(http::Token::content_length);
        // One literal "0" is the only accepted form; "00" or a repeated header is refused.
        if (lengths.size() != 1 || lengths.front() != "0") {
            return base::fail("WebSocket handshake cannot contain a body");
        }
    }
    ZG_TRY_STATUS(connection_nominates_nothing(headers, "Connection must not nominate WebSocket handshake fields"));
    Handshake handshake;
    handshake.accept = accept_for_key(key);
    handshake.protocols = ZG_TRY(protocols(request));
    handshake.client_transport = ClientTransport::Http1Upgrade;
    return handshake;
}

base::Result<Handshake> validate_h2(const http::Request& request) {
    return validate_connect(request,
                            {http::kHttp2, &h2_protocol, ClientTransport::Http2ExtendedConnect,
                             "HTTP/2 WebSocket requires Extended CONNECT", "HTTP/1.1-only WebSocket field on HTTP/2"});
}

base::Result<Handshake> validate_h3(const http::Request& request) {
    return validate_connect(request,
                            {http::kHttp3, &h3_protocol, ClientTransport::Http3ExtendedConnect,
                             "HTTP/3 WebSocket requires Extended CONNECT", "HTTP/1.1-only WebSocket field on HTTP/3"});
}

// The version is checked first, so a protocol attached to a request of another version is not
// reported. The returned view refers to the request's extension and must not outlive it.
std::optional<std::string_view> h2_protocol(const http::Request& request) {
    if (request.version != http::kHttp2) return std::nullopt;
    const auto* protocol = request.extensions.get<http::ConnectProtocol>();
    if (protocol == nullptr) return std::nullopt;
    return std::string_view(protocol->name);
}

std::optional<std::string_view> h3_protocol(const http::Request& request) {
    if (request.version != http::kHttp3) return std::nullopt;
    const auto* protocol = request.extensions.get<http::ConnectProtocol>();
    if (protocol == nullptr) return std::nullopt;
    return std::string_view(protocol->name);
}

base::Status validate_response(const http::Headers& headers, const Handshake& handshake, bool legacy) {
    // The strict form wants one Upgrade value, "upgrade" in Connection and no body framing at all,
    // not even a zero length.
    if (!legacy) {
        const std::string_view upgrade = ZG_TRY(single(headers, http::Token::upgrade));
        if (!base::iequals_ascii(upgrade, "websocket")) return base::fail("invalid upstream upgrade");
        if (!has_token(headers, http::Token::connection, "upgrade")) return base::fail("invalid upstream upgrade");
        if (headers.contains(http::Token::transfer_encoding) || headers.contains(http::Token::content_length)) {
            return base::fail("101 response must not include body framing");
        }
        ZG_TRY_STATUS(connection_nominates_nothing(headers, "upstream nominated a protected handshake field"));
    } else {
        // The legacy form accepts "websocket" anywhere in an Upgrade list and does not require the
        // Connection token.
        if (!has_token(headers, http::Token::upgrade, "websocket"))
            return base::fail("invalid legacy upstream upgrade");
        for (const std::string_view length : headers.get_all(http::Token::content_length)) {
            // A zero length may be repeated or padded with spaces here, but it must still be
            // written as "0".
            if (!http::is_textual(length) || http::trim_ows(length) != "0") {
                return base::fail("legacy 101 response declared a non-zero body");
            }
        }
    }
    // Both forms end with the same proof that the backend answered this key. The comparison is
    // exact because case matters in Base64.
    const std::string_view accept = ZG_TRY(single(headers, http::Token::sec_websocket_accept));
    if (accept != handshake.accept) return base::fail("upstream WebSocket accept mismatch");
    return chosen_protocol_offered(headers, handshake);
}

// HTTP/2 has no key exchange, so an accept value is refused rather than compared, and only the
// subprotocol choice is left to check.
base::Status validate_h2_response(const http::Headers& headers, const Handshake& handshake) {
    for (const http::Token token :
         {http::Token::connection, http::Token::upgrade, http::Token::sec_websocket_key,
          http::Token::sec_websocket_accept, http::Token::transfer_encoding, http::Token::content_length}) {
        if (headers.contains(token)) return base::fail("HTTP/1.1-only WebSocket field on HTTP/2 response");
    }
    return chosen_protocol_offered(headers, handshake);
}

}  // namespace proxy::websocket
