// WebSocket opening handshakes on the three transports and the backend's answers: each rule with
// the exact message it fails with.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "http/connect_protocol.h"
#include "proxy/websocket/handshake.h"

namespace {

namespace ws = proxy::websocket;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The two constants belong together: the first test checks that kKey leads to kAccept, and later
// tests compare against kAccept, so neither may be changed alone.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

http::Headers headers_of(const Fields& fields) {
    http::Headers headers;
    // Appends every pair, so repeated names stay separate fields in the given order. The unchecked
    // form is needed because several cases contain bytes that are not valid text.
    for (const auto& [name, value] : fields) headers.append_unchecked(http::lookup_token(name), name, value);
    return headers;
}

// Method and version have defaults, so a case names them only when they are what it tests.
http::Request h1_request(const Fields& fields, http::Method method = http::MethodKind::get,
                         http::Version version = http::kHttp11) {
    http::Request request;
    request.method = method;
    request.version = version;
    request.target = "/chat";
    request.headers = headers_of(fields);
    return request;
}

// Returns a new list on each call, which callers may extend freely. It passes every rule as it
// stands, so a case that changes one field fails for that field alone.
Fields h1_fields() {
    return {{"host", "app.test"},
            {"upgrade", "websocket"},
            {"connection", "Upgrade"},
            {"sec-websocket-version", "13"},
            {"sec-websocket-key", std::string(kKey)}};
}

// The standard fields with one replaced ("" value: removed) or added.
Fields h1_with(const std::string& name, std::optional<std::string> value) {
    // std::nullopt drops the field. A given value, even an empty one, takes the place of the old
    // one, and a name that is not in the list is appended at the end. The result never holds the
    // changed name twice, so the cases with repeated fields add the second one themselves.
    Fields fields;
    bool replaced = false;
    for (auto& field : h1_fields()) {
        if (field.first == name) {
            replaced = true;
            if (value) fields.emplace_back(name, *value);
            continue;
        }
        fields.push_back(field);
    }
    if (!replaced && value) fields.emplace_back(name, *value);
    return fields;
}

// Success becomes an empty string, so a single column in a table can state both that a case passes
// and the message it fails with.
std::string message_of(const base::Result<ws::Handshake>& result) { return result ? "" : result.error().message(); }
std::string message_of(const base::Status& result) { return result ? "" : result.error().message(); }

TEST(WebSocketHandshake, AcceptValueOfTheKeyAsReceived) {
    EXPECT_EQ(ws::accept_for_key(kKey), kAccept);
    // The leading space alone changes the result, so the key is used as received and not trimmed
    // first.
    EXPECT_NE(ws::accept_for_key(" dGhlIHNhbXBsZSBub25jZQ=="), kAccept);
}

TEST(WebSocketHandshake, Http1UpgradeRules) {
    struct Case {
        std::string what;
        Fields fields;
        std::string message;  // "" passes
        // These two come last and have defaults, so a row that tests neither can leave them out.
        http::Method method = http::MethodKind::get;
        http::Version version = http::kHttp11;
    };
    const std::string once = "WebSocket header must occur once";
    // A key must be 24 characters that decode to 16 bytes. Six groups of four give 18 bytes, less
    // one for each "=": 16 with two, 17 with one, 18 with none, so the length of the text is not
    // enough. A final R in place of Q sets a bit beyond the last byte, which is refused as Base64.
    // Upgrade accepts one exact value in any case, while Connection may be a list. Content-length
    // is compared as text: "0" passes and "00" does not.
    const std::vector<Case> cases = {
        {"valid", h1_fields(), ""},
        {"HTTP/1.0", h1_fields(), "WebSocket requires HTTP/1.1 GET", http::MethodKind::get, http::kHttp10},
        {"HEAD", h1_fields(), "WebSocket requires HTTP/1.1 GET", http::MethodKind::head},
        {"upgrade case", h1_with("upgrade", "WebSocket"), ""},
        {"upgrade list", h1_with("upgrade", "websocket, h2c"), "invalid WebSocket upgrade"},
        {"upgrade twice",
         [] {
             auto f = h1_fields();
             f.emplace_back("upgrade", "websocket");
             return f;
         }(),
         once},
        {"no upgrade", h1_with("upgrade", std::nullopt), once},
        {"upgrade not text", h1_with("upgrade", "web\x01socket"), std::string(ws::kNotText)},
        {"connection list", h1_with("connection", "keep-alive, Upgrade"), ""},
        {"connection without upgrade", h1_with("connection", "keep-alive"), "invalid WebSocket upgrade"},
        {"version 8", h1_with("sec-websocket-version", "8"), "WebSocket version must be 13"},
        {"version missing", h1_with("sec-websocket-version", std::nullopt), once},
        {"key unpadded", h1_with("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ"), "invalid WebSocket key"},
        {"key of 17 bytes", h1_with("sec-websocket-key", "AAAAAAAAAAAAAAAAAAAAAAA="), "invalid WebSocket key"},
        {"key of 18 bytes", h1_with("sec-websocket-key", "AAAAAAAAAAAAAAAAAAAAAAAA"), "invalid WebSocket key"},
        {"key not canonical", h1_with("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZR=="), "invalid Base64"},
        {"key with space", h1_with("sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ= "), "invalid Base64"},
        {"transfer body", h1_with("transfer-encoding", "chunked"),
         "WebSocket handshake cannot contain a transfer body"},
        {"length 0", h1_with("content-length", "0"), ""},
        {"length 00", h1_with("content-length", "00"), "WebSocket handshake cannot contain a body"},
        {"length twice",
         [] {
             // Each of the two values would pass alone, so this row shows that repetition itself
             // is refused.
             auto f = h1_with("content-length", "0");
             f.emplace_back("content-length", "0");
             return f;
         }(),
         "WebSocket handshake cannot contain a body"},
        {"connection nominates key", h1_with("connection", "Upgrade, Sec-WebSocket-Key"),
         "Connection must not nominate WebSocket handshake fields"},
        {"connection nominates prefix only", h1_with("connection", "Upgrade, sec-websocket-"),
         "Connection must not nominate WebSocket handshake fields"},
        {"connection token shorter than the prefix", h1_with("connection", "Upgrade, sec-websocket"), ""},
        {"second connection not text",
         [] {
             auto f = h1_fields();
             // The first connection field is valid, but every field of that name has to be
             // readable text.
             f.emplace_back("connection", "caf\xc3\xa9");
             return f;
         }(),
         std::string(ws::kNotText)},
        {"protocols", h1_with("sec-websocket-protocol", "chat, superchat"), ""},
        {"protocol empty token", h1_with("sec-websocket-protocol", "chat,"), "invalid WebSocket protocols"},
    };
    for (const auto& c : cases) {
        const auto result = ws::validate(h1_request(c.fields, c.method, c.version));
        EXPECT_EQ(message_of(result), c.message) << c.what;
        // An HTTP/1.1 client brings its own key. The accept value is derived from that one, and no
        // upstream key is made.
        if (result) {
            EXPECT_EQ(result->accept, kAccept) << c.what;
            EXPECT_FALSE(result->upstream_key) << c.what;
            EXPECT_EQ(result->client_transport, ws::ClientTransport::Http1Upgrade);
        }
    }
}

TEST(WebSocketHandshake, OfferedProtocols) {
    // Builds a list of n distinct names: tokens(3) gives "p0, p1, p2".
    auto tokens = [](int n) {
        std::string text;
        for (int i = 0; i < n; ++i) text += (i ? ", p" : "p") + std::to_string(i);
        return text;
    };
    struct Case {
        Fields fields;
        std::vector<std::string> protocols;
        bool ok = true;
    };
    // Names are collected over all fields in order, trimmed of spaces and tabs, with their case
    // kept. No field at all is a valid empty offer, but an empty field or an empty name is an
    // error. 32 names pass; 33 fail, whether in one field or as 20 + 13 over two.
    const std::vector<Case> cases = {
        {{}, {}},
        {{{"sec-websocket-protocol", "chat, superchat"}}, {"chat", "superchat"}},
        {{{"sec-websocket-protocol", "Chat"}, {"sec-websocket-protocol", "\tv2 "}}, {"Chat", "v2"}},
        {{{"sec-websocket-protocol", "chat,"}}, {}, false},
        {{{"sec-websocket-protocol", ""}}, {}, false},
        {{{"sec-websocket-protocol", tokens(32)}}, {}},
        {{{"sec-websocket-protocol", tokens(33)}}, {}, false},
        {{{"sec-websocket-protocol", tokens(20)}, {"sec-websocket-protocol", tokens(13)}}, {}, false},
    };
    for (const auto& c : cases) {
        const auto result = ws::protocols(h1_request(c.fields));
        ASSERT_EQ(result.has_value(), c.ok) << (c.fields.empty() ? "" : c.fields[0].second);
        if (!result) {
            EXPECT_EQ(result.error().message(), "invalid WebSocket protocols");
        } else if (!c.protocols.empty()) {
            // Rows that pass but list no names skip this comparison. The one with 32 names has its
            // size checked after the loop.
            EXPECT_EQ(*result, c.protocols);
        }
    }
    EXPECT_EQ(ws::protocols(h1_request({{"sec-websocket-protocol", tokens(32)}}))->size(), 32u);
}

TEST(WebSocketHandshake, SingleAndHasToken) {
    // Field d occurs twice, and the second value holds a byte that is not text. has_token passes
    // over that value only, so names in the first are still found while "ok" is not.
    const auto headers =
        headers_of({{"a", "x"}, {"b", "1"}, {"b", "2"}, {"c", "\x7f"}, {"d", "Foo,  bar\t,baz"}, {"d", "q\x80, ok"}});
    EXPECT_EQ(*ws::single(headers, "a"), "x");
    EXPECT_EQ(ws::single(headers, "b").error().message(), "WebSocket header must occur once");
    EXPECT_EQ(ws::single(headers, "z").error().message(), "WebSocket header must occur once");
    EXPECT_EQ(ws::single(headers, "c").error().message(), ws::kNotText);
    // Tokens are matched whatever their case, after the tab behind them is trimmed, and only as a
    // whole: "fo" does not match "Foo".
    EXPECT_TRUE(ws::has_token(headers, "d", "BAR"));
    EXPECT_TRUE(ws::has_token(headers, "d", "baz"));
    EXPECT_FALSE(ws::has_token(headers, "d", "ok"));  // its value is not text
    EXPECT_FALSE(ws::has_token(headers, "d", "fo"));
}

http::Request connect_request(http::Version version, std::optional<std::string> protocol, const Fields& fields,
                              http::Method method = http::MethodKind::connect) {
    http::Request request;
    request.method = method;
    request.version = version;
    request.target = "https://app.test/chat";
    request.headers = headers_of(fields);
    // The protocol travels as an extension of the request and not as a header. Without it the
    // request is an ordinary CONNECT.
    if (protocol) request.extensions.insert(http::ConnectProtocol{*protocol});
    return request;
}

TEST(WebSocketHandshake, ExtendedConnectRules) {
    struct Case {
        std::string what;
        http::Method method;
        std::optional<std::string> protocol;
        Fields fields;
        // The HTTP/2 wording only. The loop derives the HTTP/3 wording from it, so both validators
        // are held to the same rules.
        std::string h2_message;
    };
    const Fields ok = {{"sec-websocket-version", "13"}};
    // Adds one field to a copy of the valid set, so ok stays unchanged for the other rows.
    auto plus = [&](std::string name, std::string value) {
        Fields f = ok;
        f.emplace_back(std::move(name), std::move(value));
        return f;
    };
    const std::vector<Case> cases = {
        {"valid", http::MethodKind::connect, "websocket", ok, ""},
        {"GET", http::MethodKind::get, "websocket", ok, "HTTP/2 WebSocket requires Extended CONNECT"},
        {"no protocol", http::MethodKind::connect, std::nullopt, ok, "Extended CONNECT protocol is not websocket"},
        {"protocol case", http::MethodKind::connect, "WebSocket", ok, "Extended CONNECT protocol is not websocket"},
        {"connect-udp", http::MethodKind::connect, "connect-udp", ok, "Extended CONNECT protocol is not websocket"},
        {"content-length 0", http::MethodKind::connect, "websocket", plus("content-length", "0"),
         "HTTP/1.1-only WebSocket field on HTTP/2"},
        {"key", http::MethodKind::connect, "websocket", plus("sec-websocket-key", std::string(kKey)),
         "HTTP/1.1-only WebSocket field on HTTP/2"},
        {"upgrade", http::MethodKind::connect, "websocket", plus("upgrade", "websocket"),
         "HTTP/1.1-only WebSocket field on HTTP/2"},
        {"version 12",
         http::MethodKind::connect,
         "websocket",
         {{"sec-websocket-version", "12"}},
         "WebSocket version must be 13"},
        {"no version", http::MethodKind::connect, "websocket", {}, "WebSocket header must occur once"},
        {"bad protocols", http::MethodKind::connect, "websocket", plus("sec-websocket-protocol", ",chat"),
         "invalid WebSocket protocols"},
    };
    for (const auto& c : cases) {
        const auto h2 = ws::validate_h2(connect_request(http::kHttp2, c.protocol, c.fields, c.method));
        EXPECT_EQ(message_of(h2), c.h2_message) << c.what;
        std::string h3_message = c.h2_message;
        // Swaps the six characters of "HTTP/2" for "HTTP/3". A message that begins with
        // "HTTP/1.1-only" keeps that part, and one that names no version stays the same for both.
        if (const auto at = h3_message.find("HTTP/2"); at != std::string::npos) h3_message.replace(at, 6, "HTTP/3");
        const auto h3 = ws::validate_h3(connect_request(http::kHttp3, c.protocol, c.fields, c.method));
        EXPECT_EQ(message_of(h3), h3_message) << c.what;
        if (h2) {
            EXPECT_EQ(h2->client_transport, ws::ClientTransport::Http2ExtendedConnect);
            EXPECT_EQ(h3->client_transport, ws::ClientTransport::Http3ExtendedConnect);
        }
    }
    // The version decides which form a CONNECT is.
    EXPECT_EQ(message_of(ws::validate_h2(connect_request(http::kHttp3, "websocket", ok))),
              "HTTP/2 WebSocket requires Extended CONNECT");
    // Each validator refuses the other's version even though method, protocol and fields are all
    // valid.
    EXPECT_EQ(message_of(ws::validate_h3(connect_request(http::kHttp2, "websocket", ok))),
              "HTTP/3 WebSocket requires Extended CONNECT");
}

TEST(WebSocketHandshake, ExtendedConnectGetsAFreshKeyEachTime) {
    const auto request = connect_request(http::kHttp2, "websocket",
                                         {{"sec-websocket-version", "13"}, {"sec-websocket-protocol", "chat"}});
    // Duplicates collapse in a set, so 8 entries at the end mean that the same request got a
    // different key each time.
    std::set<std::string> keys;
    for (int i = 0; i < 8; ++i) {
        const auto handshake = ws::validate_h2(request);
        ASSERT_TRUE(handshake) << handshake.error().message();
        ASSERT_TRUE(handshake->upstream_key);
        // 16 bytes take 24 characters in Base64, the same length that the HTTP/1.1 rules require
        // of a client's key.
        EXPECT_EQ(handshake->upstream_key->size(), 24u);
        // The client sent no key, so the accept value must belong to the generated one. Otherwise
        // a correct backend answer to that key would be refused as a mismatch.
        EXPECT_EQ(handshake->accept, ws::accept_for_key(*handshake->upstream_key));
        EXPECT_EQ(handshake->protocols, std::vector<std::string>{"chat"});
        keys.insert(*handshake->upstream_key);
    }
    EXPECT_EQ(keys.size(), 8u);
    EXPECT_EQ(ws::h2_protocol(request), std::optional<std::string_view>("websocket"));
    // The request carries the protocol but is HTTP/2, so the HTTP/3 lookup finds nothing.
    EXPECT_FALSE(ws::h3_protocol(request));
    EXPECT_FALSE(ws::h2_protocol(connect_request(http::kHttp2, std::nullopt, {})));
}

TEST(WebSocketHandshake, BackendAnswers) {
    // Put together by hand, so that the answers are judged against known values: the expected
    // accept value and the protocols that were offered.
    ws::Handshake handshake;
    handshake.accept = std::string(kAccept);
    handshake.protocols = {"chat", "v2"};
    const Fields good = {
        {"upgrade", "websocket"}, {"connection", "Upgrade"}, {"sec-websocket-accept", std::string(kAccept)}};
    // Leaves out the dropped names and then appends the extra fields. To replace a field a row
    // must name it in both arguments; with the extra alone the field occurs twice.
    auto with = [&](Fields extra, std::initializer_list<std::string> drop = {}) {
        Fields f;
        for (const auto& field : good) {
            if (std::find(drop.begin(), drop.end(), field.first) == drop.end()) f.push_back(field);
        }
        for (auto& field : extra) f.push_back(std::move(field));
        return f;
    };
    struct Case {
        std::string what;
        Fields fields;
        // Every row is judged twice, and the two columns hold the message expected without and
        // with the legacy flag.
        std::string strict;
        std::string legacy;
    };
    // The legacy flag relaxes the form of the answer: a list in upgrade, a missing connection, a
    // nominated field, chunked framing or a length of 0 all pass. A declared length of 1 still
    // fails. The accept value and the subprotocol are as strict as before, since they show that
    // the backend answered this very handshake. Protocol names are compared with their case, so
    // "Chat" does not match the offered "chat".
    const std::vector<Case> cases = {
        {"valid", good, "", ""},
        {"chosen protocol", with({{"sec-websocket-protocol", "v2"}}), "", ""},
        {"unoffered case", with({{"sec-websocket-protocol", "Chat"}}), "upstream chose an unoffered subprotocol",
         "upstream chose an unoffered subprotocol"},
        {"two protocols", with({{"sec-websocket-protocol", "chat"}, {"sec-websocket-protocol", "chat"}}),
         "WebSocket header must occur once", "WebSocket header must occur once"},
        {"legacy backend", with({{"upgrade", "websocket, other"}, {"content-length", "0"}}, {"upgrade"}),
         "invalid upstream upgrade", ""},
        {"content-length 0", with({{"content-length", "0"}}), "101 response must not include body framing", ""},
        {"content-length 1", with({{"content-length", " 1"}}), "101 response must not include body framing",
         "legacy 101 response declared a non-zero body"},
        {"chunked", with({{"transfer-encoding", "chunked"}}), "101 response must not include body framing", ""},
        {"no connection", with({}, {"connection"}), "invalid upstream upgrade", ""},
        {"no upgrade", with({}, {"upgrade"}), "WebSocket header must occur once", "invalid legacy upstream upgrade"},
        {"nominated field", with({{"connection", "sec-websocket-accept"}}),
         "upstream nominated a protected handshake field", ""},
        {"wrong accept", with({{"sec-websocket-accept", "x"}}, {"sec-websocket-accept"}),
         "upstream WebSocket accept mismatch", "upstream WebSocket accept mismatch"},
        {"no accept", with({}, {"sec-websocket-accept"}), "WebSocket header must occur once",
         "WebSocket header must occur once"},
    };
    for (const auto& c : cases) {
        const auto headers = headers_of(c.fields);
        EXPECT_EQ(message_of(ws::validate_response(headers, handshake, false)), c.strict) << c.what;
        EXPECT_EQ(message_of(ws::validate_response(headers, handshake, true)), c.legacy) << c.what << " (legacy)";
    }
}

TEST(WebSocketHandshake, Http2BackendAnswers) {
    // The accept value is left unset, because an HTTP/2 answer carries none and is refused if it
    // does.
    ws::Handshake handshake;
    handshake.protocols = {"chat"};
    // An answer without a subprotocol passes although one was offered, so the backend may decline
    // it. A content-length of 0 is refused here, and this check has no legacy flag to relax it.
    const std::vector<std::pair<Fields, std::string>> cases = {
        {{}, ""},
        {{{"sec-websocket-protocol", "chat"}}, ""},
        {{{"sec-websocket-protocol", "other"}}, "upstream chose an unoffered subprotocol"},
        {{{"content-length", "0"}}, "HTTP/1.1-only WebSocket field on HTTP/2 response"},
        {{{"sec-websocket-accept", std::string(kAccept)}}, "HTTP/1.1-only WebSocket field on HTTP/2 response"},
    };
    for (const auto& [fields, message] : cases) {
        EXPECT_EQ(message_of(ws::validate_h2_response(headers_of(fields), handshake)), message);
    }
}

}  // namespace
