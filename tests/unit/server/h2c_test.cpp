/*
 * Checks how an HTTP/1.1 request that asks for h2c becomes the HTTP/2 frames that open stream 1,
 * and which requests are turned away. Tests start from one acceptable upgrade request, change it
 * where a case needs it, and compare the resulting octets or the error text. The expected header
 * block is built with the server's own HPACK helper, so string length prefixes are pinned
 * separately against fixed hex. Recognising an attempt is tested apart from validating it, because
 * recognition accepts more than conversion does.
 */
#include "server/h2c.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

// Acceptable as it stands, so a refusal after one change comes from that change. Connection also
// nominates x-drop, which lets the frame test show that nominated fields are left out. The
// settings value has 24 characters, which is 18 octets or three six-octet entries.
http::Request upgrade_request(std::string target = "/a?b=1") {
    http::Request r;
    r.target = std::move(target);
    r.headers.append("host", "example");
    r.headers.append("connection", "Upgrade, HTTP2-Settings, x-drop");
    r.headers.append("upgrade", "h2c");
    r.headers.append("http2-settings", "AAMAAABkAAQCAAAAAAIAAAAA");
    r.headers.append("x-drop", "1");
    r.headers.append("te", "trailers");
    r.headers.append("accept", "*/*");
    return r;
}

TEST(HpackString, LengthPrefixes) {
    const struct {
        std::size_t length;
        const char* prefix;
    } cases[] = {{0, "00"}, {126, "7e"}, {127, "7f00"}, {128, "7f01"}, {254, "7f7f"}, {255, "7f8001"}};
    for (const auto& c : cases) {
        std::string out;
        server::hpack_string(out, std::string(c.length, 'a'));
        const std::string prefix = c.prefix;
        // Two hex digits stand for one octet, hence the halving.
        EXPECT_EQ(hex(out.substr(0, prefix.size() / 2)), prefix) << c.length;
        EXPECT_EQ(out.size(), prefix.size() / 2 + c.length) << c.length;
    }
}

TEST(H2HeadersFrame, CarriesTheRequestAsStreamOne) {
    auto frame = server::h2_headers_frame(upgrade_request());
    ASSERT_TRUE(frame) << frame.error().joined();
    // The order matters: pseudo-header fields come before regular ones, with Host turned into
    // :authority. Connection, Upgrade, HTTP2-Settings and x-drop must be absent, while te:
    // trailers stays.
    std::string block;
    server::hpack_literal(block, ":method", "GET");
    server::hpack_literal(block, ":scheme", "http");
    server::hpack_literal(block, ":authority", "example");
    server::hpack_literal(block, ":path", "/a?b=1");
    server::hpack_literal(block, "te", "trailers");
    server::hpack_literal(block, "accept", "*/*");
    // Nine octets of frame header: a 24-bit length, type HEADERS, flags END_STREAM (1) plus
    // END_HEADERS (4), then stream 1. One length octet is enough only while the block stays under
    // 256 octets. The braces keep the zero octets, which a C string would cut off.
    std::string expected{0, 0, static_cast<char>(block.size()), 0x01, 0x05, 0, 0, 0, 1};
    expected += block;
    EXPECT_EQ(hex(*frame), hex(expected));
}

TEST(H2HeadersFrame, LargeBlocksContinue) {
    // A block over 16,384 octets: HEADERS with END_STREAM, then CONTINUATION with END_HEADERS.
    http::Request r = upgrade_request();
    r.headers.append("x-big", std::string(20000, 'v'));
    auto frame = server::h2_headers_frame(r);
    ASSERT_TRUE(frame) << frame.error().joined();
    const auto* f = reinterpret_cast<const unsigned char*>(frame->data());
    EXPECT_EQ((f[0] << 16) | (f[1] << 8) | f[2], 16384);
    EXPECT_EQ(f[3], 0x01);
    EXPECT_EQ(f[4], 0x01);
    // The second frame starts right after the first one's 9-octet header and its full 16,384-octet
    // payload.
    const unsigned char* c = f + 9 + 16384;
    const std::size_t rest = (c[0] << 16) | (c[1] << 8) | c[2];
    EXPECT_EQ(c[3], 0x09);
    EXPECT_EQ(c[4], 0x04);
    EXPECT_EQ(c[8], 1);
    // Nothing may follow the CONTINUATION frame, so both headers and both payloads account for the
    // whole output.
    EXPECT_EQ(frame->size(), 9 + 16384 + 9 + rest);
}

TEST(H2HeadersFrame, Refusals) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*change)(http::Request&);
        const char* message;
    };
    // The settings cases turn on base64url arithmetic. Five characters leave a lone one with 6
    // bits, too few for an octet; "AB" carries 12 bits, and the 4 left over are not zero. Ten
    // characters give 7 octets and fifty give 37, neither a multiple of the six-octet entry.
    const Case cases[] = {
        {"HTTP/1.0", [](http::Request& r) { r.version = http::kHttp10; }, "h2c upgrade requires HTTP/1.1"},
        {"connection tokens", [](http::Request& r) { r.headers.set("connection", "Upgrade"); },
         "Connection must nominate Upgrade and HTTP2-Settings"},
        {"upgrade list", [](http::Request& r) { r.headers.set("upgrade", "h2c, websocket"); },
         "Upgrade must be exactly h2c"},
        {"no upgrade", [](http::Request& r) { r.headers.remove("upgrade"); }, "missing required h2c header"},
        {"two settings", [](http::Request& r) { r.headers.append("http2-settings", ""); }, "duplicate h2c header"},
        {"padding", [](http::Request& r) { r.headers.set("http2-settings", "AAAAAAA="); },
         "invalid HTTP2-Settings base64url"},
        {"stray bits", [](http::Request& r) { r.headers.set("http2-settings", "AB"); },
         "invalid HTTP2-Settings base64url"},
        {"single final char", [](http::Request& r) { r.headers.set("http2-settings", "AAAAA"); },
         "invalid HTTP2-Settings base64url"},
        {"7 octets", [](http::Request& r) { r.headers.set("http2-settings", "AAAAAAAAAA"); },
         "invalid HTTP2-Settings payload"},
        {"37 octets", [](http::Request& r) { r.headers.set("http2-settings", std::string(49, 'A') + "A"); },
         "invalid HTTP2-Settings payload"},
        {"chunked", [](http::Request& r) { r.headers.append("transfer-encoding", "chunked"); },
         "h2c upgrade request body is not supported"},
        {"length 00", [](http::Request& r) { r.headers.append("content-length", "00"); },
         "h2c upgrade request body is not supported"},
        {"two lengths",
         [](http::Request& r) {
             // A single "0" is accepted, as LimitsAreInclusive shows, so the repetition alone
             // causes this refusal.
             r.headers.append("content-length", "0");
             r.headers.append("content-length", "0");
         },
         "duplicate Content-Length on h2c upgrade"},
        {"no host", [](http::Request& r) { r.headers.remove("host"); }, "h2c upgrade requires Host/:authority"},
        {"long path", [](http::Request& r) { r.target = "/" + std::string(8192, 'p'); },
         "h2c bootstrap request fields exceed limits"},
        {"long authority", [](http::Request& r) { r.headers.set("host", std::string(1025, 'h')); },
         "h2c bootstrap request fields exceed limits"},
        {"non-text value", [](http::Request& r) { r.headers.append("x-bin", "\x01"); },
         "non-text header in h2c bootstrap"},
        {"huge block",
         [](http::Request& r) {
             // The values alone come to 33,000 octets, whereas LargeBlocksContinue gets a block
             // with one 20,000-octet value through; the limit lies between the two.
             for (int i = 0; i < 3; ++i) r.headers.append("x-big", std::string(11000, 'v'));
         },
         "h2c bootstrap header block exceeds limit"},
    };
    for (const auto& c : cases) {
        // A fresh request per case keeps one change from leaking into the next.
        http::Request r = upgrade_request();
        c.change(r);
        auto frame = server::h2_headers_frame(r);
        ASSERT_FALSE(frame) << c.name;
        EXPECT_EQ(frame.error().message(), c.message) << c.name;
    }
}

TEST(H2HeadersFrame, LimitsAreInclusive) {
    // The slash makes the target 8,192 octets, one less than the "long path" case; the host below
    // is likewise one octet short of "long authority".
    http::Request r = upgrade_request("/" + std::string(8191, 'p'));
    r.headers.set("host", std::string(1024, 'h'));
    r.headers.set("http2-settings", "");
    r.headers.append("content-length", "0");
    r.headers.set("upgrade", "H2C");
    EXPECT_TRUE(server::h2_headers_frame(r));
}

TEST(H2cAttempt, Recognition) {
    http::Headers h;
    EXPECT_FALSE(server::h2c_attempt(h));
    // An attempt is recognised inside a list and in any letter case, although h2_headers_frame
    // refuses such a list.
    h.append("upgrade", "websocket, H2C");
    EXPECT_TRUE(server::h2c_attempt(h));
    http::Headers s;
    // The field's presence is enough here; its value is not validated.
    s.append("http2-settings", "x");
    EXPECT_TRUE(server::h2c_attempt(s));
    http::Headers w;
    w.append("upgrade", "websocket");
    EXPECT_FALSE(server::h2c_attempt(w));
}

}  // namespace
