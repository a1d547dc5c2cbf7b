/*
 * Feeds HTTP/2 field lists to the request builder and checks the request or the refusal that comes
 * out, then does the reverse for response fields. The request tests go through one helper that
 * sets the limit, adds the fields in order and finishes only if the list stayed within the limit.
 * The size test drives the builder directly, because it needs the running count.
 */
#include "http/h2_message.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// A failure can come from the size check or from finish. The lists in this file are far below the
// default limit, so a refusal through this helper is about the fields themselves.
base::Status build(const Fields& fields, http::Request& out, std::size_t limit = 32768) {
    http::H2RequestBuilder b;
    b.set_limit(limit);
    for (const auto& [n, v] : fields) b.add(n, v);
    if (b.too_large()) return base::fail("too large");
    return b.finish(out);
}

// Absolute form needs both scheme and authority: without an authority only the path is left, and a
// plain CONNECT has nothing but the authority.
TEST(H2RequestBuilder, Targets) {
    const struct {
        const char* name;
        Fields fields;
        const char* target;
    } cases[] = {
        {"absolute form",
         {{":method", "GET"}, {":scheme", "https"}, {":authority", "a.test:8443"}, {":path", "/p?q=1"}},
         "https://a.test:8443/p?q=1"},
        {"origin form without authority", {{":method", "GET"}, {":scheme", "http"}, {":path", "/p"}}, "/p"},
        {"plain CONNECT: authority form", {{":method", "CONNECT"}, {":authority", "b.test:443"}}, "b.test:443"},
        {"extended CONNECT",
         {{":method", "CONNECT"},
          {":protocol", "websocket"},
          {":scheme", "https"},
          {":authority", "c"},
          {":path", "/ws"}},
         "https://c/ws"},
    };
    for (const auto& c : cases) {
        http::Request r;
        // The assertion ends the test at the first refused row, since the target of an unbuilt
        // request says nothing.
        ASSERT_TRUE(build(c.fields, r)) << c.name;
        EXPECT_EQ(r.target, c.target) << c.name;
        EXPECT_EQ(r.version, http::kHttp2) << c.name;
    }
}

TEST(H2RequestBuilder, HostCookiesAndProtocol) {
    http::Request r;
    // The host field differs in case from the authority, so the check below shows that the field's
    // own spelling is kept. The two cookie fields have another field between them and must still
    // become one value, joined in order with a semicolon and a space.
    ASSERT_TRUE(build({{":method", "CONNECT"},
                       {":protocol", "websocket"},
                       {":scheme", "http"},
                       {":authority", "x"},
                       {":path", "/"},
                       {"host", "X"},
                       {"cookie", "a=1"},
                       {"accept", "*/*"},
                       {"cookie", "b=2"}},
                      r));
    EXPECT_EQ(r.headers.get("host"), "X");
    EXPECT_EQ(r.headers.get_all("cookie"), (std::vector<std::string_view>{"a=1; b=2"}));
    // Stops here on null, because the next line dereferences the pointer.
    ASSERT_NE(r.extensions.get<http::ConnectProtocol>(), nullptr);
    EXPECT_EQ(r.extensions.get<http::ConnectProtocol>()->name, "websocket");
}

TEST(H2RequestBuilder, Refusals) {
    const struct {
        const char* name;
        Fields fields;
    } cases[] = {
        {"no method", {{":scheme", "http"}, {":path", "/"}}},
        {"no path", {{":method", "GET"}, {":scheme", "http"}}},
        {"pseudo after regular", {{":method", "GET"}, {"a", "b"}, {":scheme", "http"}, {":path", "/"}}},
        {"repeated pseudo", {{":method", "GET"}, {":method", "GET"}, {":scheme", "http"}, {":path", "/"}}},
        {"unknown pseudo", {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":x", "1"}}},
        {"CONNECT with path", {{":method", "CONNECT"}, {":authority", "a"}, {":path", "/"}}},
        {":protocol on GET", {{":method", "GET"}, {":protocol", "websocket"}, {":scheme", "http"}, {":path", "/"}}},
    };
    for (const auto& c : cases) {
        http::Request r;
        EXPECT_FALSE(build(c.fields, r)) << c.name;
    }
}

TEST(H2RequestBuilder, CountsTheListAndStopsCopying) {
    // 32 + name + value per field; past the limit nothing more is stored.
    http::H2RequestBuilder b;
    b.set_limit(100);
    b.add(":method", "GET");    // 42
    b.add(":path", "/");        // 38 -> 80
    b.add("x", "0123456");      // 40 -> 120
    // The field that crosses the limit is still counted: 80 is within 100, and the third field
    // brings the total to 120.
    EXPECT_EQ(b.counted_bytes(), 120u);
    EXPECT_TRUE(b.too_large());
}

// Four of the five fields belong to the connection and vanish. With the status in front and the
// supplied date at the end, three remain.
TEST(H2ResponseFields, DropsConnectionFieldsAndAddsDate) {
    http::Response r;
    r.status = 204;
    r.headers.append("connection", "close");
    r.headers.append("keep-alive", "5");
    r.headers.append("transfer-encoding", "chunked");
    r.headers.append("upgrade", "x");
    r.headers.append("set-cookie", "s=1", true);
    std::string status;
    std::vector<http::H2Field> fields;
    http::h2_response_fields(r, "Mon, 14 Dec 2026 00:00:00 GMT", status, fields);
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0].name, ":status");
    EXPECT_EQ(fields[0].value, "204");
    EXPECT_EQ(fields[1].name, "set-cookie");
    EXPECT_TRUE(fields[1].sensitive);
    EXPECT_EQ(fields[2].name, "date");
    // Either the status or the method alone is enough to rule out content; a GET with 200 is the
    // counterexample.
    EXPECT_TRUE(http::h2_response_without_content(http::MethodKind::get, 304));
    EXPECT_TRUE(http::h2_response_without_content(http::MethodKind::head, 200));
    EXPECT_FALSE(http::h2_response_without_content(http::MethodKind::get, 200));
}

}  // namespace
