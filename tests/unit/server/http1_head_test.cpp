/*
 * Checks how the server decides on a response's framing and persistence, and how it writes that
 * decision out. plan_response() combines the response with facts about the request, and
 * write_head() then renders the head from the response and the plan, so the plan must come first.
 * Chunk size lines, the closing chunk with trailers, and the date format are tested on their own.
 * Dates are passed in as text, which keeps the expected heads exact.
 */
#include "server/http1_head.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using server::Framing;

struct PlanCase {
    const char* name;
    std::uint16_t status;
    bool head;
    http::Version version;
    bool request_keep_alive;
    int body;  // -1: unknown length, else exact bytes
    const char* connection;
    Framing framing;
    std::uint64_t length;
    bool keep_alive;
    // Defaulted so that rows not about CONNECT can leave it out.
    bool connect = false;
};

// Reports no length, which forces the planner to choose between chunks and closing the connection.
// It ends at once because only the missing length matters here.
class UnknownLength final : public http::BodySource {
public:
    boost::asio::awaitable<base::Result<http::Frame>> next() override { co_return http::Frame::make_end(); }
};

http::Response response_for(const PlanCase& c) {
    http::Response r;
    r.status = c.status;
    if (c.body >= 0) {
        r.body = http::Body::from_string(std::string(static_cast<std::size_t>(c.body), 'b'));
    } else {
        r.body = http::Body::from_source(std::make_unique<UnknownLength>());
    }
    if (c.connection) r.headers.append(http::Token::connection, c.connection);
    return r;
}

TEST(Http1Head, PlansFramingAndPersistence) {
    // Framing and length are separate answers: HEAD sends no body yet still plans length 7. An
    // unknown length becomes chunks on HTTP/1.1, but HTTP/1.0 has none, so the close marks the end
    // and keep-alive is lost even though the request wanted it.
    const PlanCase cases[] = {
        {"exact body", 200, false, http::kHttp11, true, 5, nullptr, Framing::content_length, 5, true},
        {"empty body", 200, false, http::kHttp11, true, 0, nullptr, Framing::content_length, 0, true},
        {"unknown length", 200, false, http::kHttp11, true, -1, nullptr, Framing::chunked, 0, true},
        {"unknown length, HTTP/1.0", 200, false, http::kHttp10, true, -1, nullptr, Framing::until_close, 0, false},
        {"HEAD describes the body", 200, true, http::kHttp11, true, 7, nullptr, Framing::none, 7, true},
        {"204", 204, false, http::kHttp11, true, 0, nullptr, Framing::none, 0, true},
        {"304", 304, false, http::kHttp11, true, 0, nullptr, Framing::none, 0, true},
        {"101", 101, false, http::kHttp11, true, 0, "upgrade", Framing::none, 0, true},
        {"handler closes", 200, false, http::kHttp11, true, 1, "close", Framing::content_length, 1, false},
        {"request closes", 200, false, http::kHttp11, false, 1, nullptr, Framing::content_length, 1, false},
        // no tunnel is opened here: a 2xx to CONNECT goes without framing and ends the connection
        {"CONNECT 200", 200, false, http::kHttp11, true, 9, nullptr, Framing::none, 0, false, true},
        {"CONNECT 403", 403, false, http::kHttp11, true, 9, nullptr, Framing::content_length, 9, false, true},
    };
    for (const auto& c : cases) {
        const auto response = response_for(c);
        const auto plan = server::plan_response(response, {c.head, c.version, c.request_keep_alive, c.connect});
        // Testing below 300 is enough because the CONNECT rows use only 200 and 403.
        EXPECT_EQ(plan.tunnel, c.connect && c.status < 300) << c.name;
        EXPECT_EQ(plan.framing, c.framing) << c.name;
        EXPECT_EQ(plan.length, c.length) << c.name;
        EXPECT_EQ(plan.keep_alive, c.keep_alive) << c.name;
    }
}

TEST(Http1Head, WritesTheHeadTheServerControls) {
    http::Response r;
    r.status = 200;
    r.headers.append("content-type", "text/plain");
    r.headers.append("transfer-encoding", "gzip");  // framing belongs to the server
    // Contradicts the five-octet body on purpose; the head must carry the length from the plan.
    r.headers.append("content-length", "999");
    r.headers.append("keep-alive", "timeout=5");
    r.headers.append("x-a", "1");
    r.body = http::Body::from_string("hello");
    const auto plan = server::plan_response(r, {false, http::kHttp11, true});
    std::string head;
    server::write_head(head, r, plan, "Sun, 06 Nov 1994 08:49:37 GMT");
    // The handler's remaining fields come first, in their order, then those the server adds. There
    // is no connection field because HTTP/1.1 persists by default.
    EXPECT_EQ(head,
              "HTTP/1.1 200 OK\r\n"
              "content-type: text/plain\r\n"
              "x-a: 1\r\n"
              "content-length: 5\r\n"
              "date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
              "\r\n");
}

TEST(Http1Head, ConnectionFieldsFollowThePlan) {
    // Reused for each head below, so write_head() must replace the old content and not append to
    // it.
    std::string head;
    http::Response close;
    close.status = 404;
    // A date set by the handler wins over the "now" passed in.
    close.headers.append("date", "given");
    server::write_head(head, close, server::plan_response(close, {false, http::kHttp11, false}), "now");
    EXPECT_EQ(head, "HTTP/1.1 404 Not Found\r\ndate: given\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");

    http::Response old;
    // An HTTP/1.0 client assumes a close, so persistence has to be spelled out; the status line
    // still says HTTP/1.1.
    server::write_head(head, old, server::plan_response(old, {false, http::kHttp10, true}), "now");
    EXPECT_EQ(head, "HTTP/1.1 200 OK\r\ncontent-length: 0\r\nconnection: keep-alive\r\ndate: now\r\n\r\n");

    http::Response up;
    // For a 101 the handler's connection and upgrade fields pass through, and no content-length is
    // added.
    up.status = 101;
    up.headers.append("connection", "upgrade");
    up.headers.append("upgrade", "websocket");
    server::write_head(head, up, server::plan_response(up, {false, http::kHttp11, true}), "now");
    EXPECT_EQ(head,
              "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: websocket\r\ndate: now\r\n\r\n");

    http::Response not_modified;
    not_modified.status = 304;
    not_modified.headers.append("content-length", "42");  // describes the cached representation
    // Unlike the 200 above, a 304 keeps the handler's content-length, since the plan sends no body
    // it could contradict.
    server::write_head(head, not_modified, server::plan_response(not_modified, {false, http::kHttp11, true}), "now");
    EXPECT_EQ(head, "HTTP/1.1 304 Not Modified\r\ncontent-length: 42\r\ndate: now\r\n\r\n");

    http::Response odd;
    odd.status = 299;  // no reason phrase known
    server::write_head(head, odd, server::plan_response(odd, {false, http::kHttp11, true}), "now");
    // The space after the code stays even when the phrase is empty, as the status line syntax
    // demands.
    EXPECT_TRUE(head.starts_with("HTTP/1.1 299 \r\n"));
}

TEST(Http1Head, ChunkFraming) {
    // Room for the 16 hex digits of a 64-bit size plus CRLF, 18 characters in all.
    char buf[20];
    EXPECT_EQ(server::chunk_header(buf, 0), "0\r\n");
    EXPECT_EQ(server::chunk_header(buf, 65536), "10000\r\n");
    EXPECT_EQ(server::chunk_header(buf, 0xabc), "abc\r\n");
    http::Headers trailers;
    trailers.append("x-checksum", "1");
    trailers.append("connection", "close");  // never a trailer
    trailers.append("content-length", "4");
    std::string tail;
    server::write_last_chunk(tail, trailers);
    EXPECT_EQ(tail, "0\r\nx-checksum: 1\r\n\r\n");
    // Also shows that the earlier trailer text is replaced, not extended.
    server::write_last_chunk(tail, {});
    EXPECT_EQ(tail, "0\r\n\r\n");
}

TEST(Http1Head, DateIsImfFixdate) {
    const auto date = server::http_date();
    // Must hold before substr() below, which throws if the string is shorter than its start
    // position. The time itself is not compared, as the clock moves.
    ASSERT_EQ(date.size(), 29u);
    EXPECT_EQ(date.substr(3, 2), ", ");
    EXPECT_TRUE(date.ends_with(" GMT"));
}

}  // namespace
