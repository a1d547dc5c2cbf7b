/*
 * Tests the request parser and the scanner that looks for the end of a head before parsing. The
 * parser fills a caller's request with the head, hands out body bytes as views and keeps trailers
 * to itself; input goes in through repeated put() calls, each of which may consume only part of
 * it. The scanner is given the text received so far and either finds the end, asks for more or
 * refuses.
 */
#include "server/http1_parser.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/beast/http/error.hpp>

namespace {

namespace beast = boost::beast;

// Feeds the whole text; returns the parser's error (need_more counts as success when done).
beast::error_code parse(server::RequestParser& p, std::string_view text) {
    beast::error_code ec;
    // Stops once the message is done, leaving later bytes unread.
    while (!text.empty() && !p.is_done()) {
        const auto n = p.put(boost::asio::buffer(text.data(), text.size()), ec);
        text.remove_prefix(n);
        // Running out of input is not an error here, even if the message is incomplete. Tests that
        // need a finished message must therefore check is_done() as well.
        if (ec == beast::http::error::need_more) {
            ec = {};
            if (n == 0) break;
            continue;
        }
        if (ec) return ec;
    }
    return ec;
}

TEST(RequestParser, FillsTheRequestDirectly) {
    http::Request req;
    server::RequestParser p(req, 64);
    EXPECT_FALSE(parse(p, "PURGE /a?b=1 HTTP/1.0\r\nHost: example.com\r\nX-Custom: one\r\nx-custom:  two \r\n\r\n"));
    EXPECT_TRUE(p.is_done());
    EXPECT_EQ(req.method.name(), "PURGE");
    EXPECT_EQ(req.target, "/a?b=1");
    EXPECT_EQ(req.version, http::kHttp10);
    EXPECT_EQ(req.headers.get(http::Token::host), "example.com");
    // Position 0 is the first field received. Names are compared in lowercase below, whatever case
    // they arrived in, and the spaces around "two" are gone.
    EXPECT_EQ(req.headers.token_at(0), http::Token::host);
    EXPECT_EQ(req.headers.get_all("x-custom"), (std::vector<std::string_view>{"one", "two"}));
    EXPECT_EQ(req.headers.name_at(1), "x-custom");
}

TEST(RequestParser, FieldLimitAppliesToHeadAndTrailersApart) {
    auto head_with = [](int n) {
        std::string s = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n";
        // Starts at 1 because Transfer-Encoding is already the first field, so n counts the whole
        // head.
        for (int i = 1; i < n; ++i) s += "f" + std::to_string(i) + ": v\r\n";
        return s + "\r\n";
    };
    {
        http::Request req;
        server::RequestParser p(req, 64);
        EXPECT_FALSE(parse(p, head_with(64)));
        EXPECT_TRUE(p.is_header_done());
        std::string body = "3\r\nabc\r\n0\r\n";
        // With 64 fields in the head already, these 64 pass only if trailers have a count of their
        // own.
        for (int i = 0; i < 64; ++i) body += "t" + std::to_string(i) + ": v\r\n";
        body += "\r\n";
        EXPECT_FALSE(parse(p, body));
        EXPECT_TRUE(p.is_done());
        EXPECT_EQ(p.trailers().size(), 64u);
    }
    {
        http::Request req;
        server::RequestParser p(req, 64);
        EXPECT_EQ(parse(p, head_with(65)), beast::http::error::header_limit);
    }
}

TEST(RequestParser, BodyChunksAreViewsOfTheInput) {
    http::Request req;
    server::RequestParser p(req, 64);
    const std::string text = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
    beast::error_code ec;
    auto n = p.put(boost::asio::buffer(text.data(), text.size()), ec);
    EXPECT_FALSE(ec);
    // The first put() stops at the end of the head, so the body needs a second call starting at
    // the offset reached.
    EXPECT_FALSE(p.take_body_chunk());
    n += p.put(boost::asio::buffer(text.data() + n, text.size() - n), ec);
    auto chunk = p.take_body_chunk();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(*chunk, "hello");
    // The same address, not just equal text: the chunk is no copy, so the input must outlive it.
    EXPECT_EQ(chunk->data(), text.data() + text.size() - 5);
    EXPECT_TRUE(p.is_done());
}

TEST(RequestParser, RefusesVersionsOtherThanHttp1) {
    http::Request req;
    server::RequestParser p(req, 64);
    EXPECT_EQ(parse(p, "GET / HTTP/2.0\r\n\r\n"), beast::http::error::bad_version);
}

TEST(HeadScanner, FindsTheEndOrRefusesAtOnce) {
    using R = server::HeadScanner::Result;
    struct Case {
        std::string_view head;
        R result;
        std::size_t length;
    };
    // The length includes the blank line but not what follows: 16 octets of request line, 9 of
    // Host and 2 of blank line make 27. A faulty request line is refused as soon as it ends,
    // without waiting for the rest of the head; without a line end it is still need_more.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nrest", R::complete, 27},
        {"GET / HTTP/1.1\r\n\r\n", R::complete, 18},
        {"GET / HTTP/1.1\r\nHost: a\r\n", R::need_more, 0},
        {"GET / HTTP/1.1\r\nHost: a\n\r\n", R::bare_lf, 0},
        {"GET / HTTP/1.1\nHost: a\n\n", R::bare_lf, 0},
        {"GET /\r\n", R::bad_request_line, 0},
        {"GET / HTTP/1.1 \r\n", R::bad_request_line, 0},
        {"GET  HTTP/1.1\r\n", R::bad_request_line, 0},
        {" / HTTP/1.1\r\n", R::bad_request_line, 0},
        {"GET / HTTP/1.1", R::need_more, 0},
    };
    for (const auto& c : cases) {
        // whole, and one byte at a time: the same answer
        server::HeadScanner whole;
        EXPECT_EQ(whole.scan(c.head), c.result) << c.head;
        EXPECT_EQ(whole.length(), c.length) << c.head;
        server::HeadScanner bytes;
        R r = R::need_more;
        // Each call passes the whole text so far, one byte longer, and not just the new byte. The
        // loop stops at the first verdict, so "rest" is never reached.
        for (std::size_t n = 1; n <= c.head.size() && r == R::need_more; ++n) r = bytes.scan(c.head.substr(0, n));
        EXPECT_EQ(r, c.result) << c.head;
    }
}

TEST(RequestParser, ChunkHeaders) {
    struct Case {
        std::string_view chunk;
        bool ok;
    };
    // Sizes are accepted up to 2^63 - 1. In quoted extension values a tab and an escaped quote are
    // fine, other control characters are not. The explicit length 18 keeps the text after the NUL,
    // and the split literal stops \x01 from absorbing the "c".
    const Case cases[] = {
        {"5;name=value;flag\r\nhello\r\n0\r\n\r\n", true},
        {"5;a=\"b\\\"c d\t\"\r\nhello\r\n0\r\n\r\n", true},
        {"7fffffffffffffff\r\n", true},
        {"8000000000000000\r\n", false},
        {"FFFFFFFFFFFFFFFF\r\n", false},
        {"10000000000000000\r\n", false},
        {std::string_view("5;a=\"b\0c\"\r\nhello\r\n", 18), false},
        {"5;a=\"b\x01"
         "c\"\r\nhello\r\n",
         false},
        {"5;a=\"b\x1f\"\r\nhello\r\n", false},
        {"5;a=\"b\x7f\"\r\nhello\r\n", false},
        {"5;a=\"b\nc\"\r\nhello\r\n", false},
        {"5;a=\"b\rc\"\r\nhello\r\n", false},
        {"5;a=\"b\r\nc\"\r\nhello\r\n", false},
    };
    for (const auto& c : cases) {
        http::Request req;
        server::RequestParser p(req, 64);
        const std::string text = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(c.chunk);
        // Here ok means only that no error arose; the largest size passes with none of its data
        // sent.
        EXPECT_EQ(!parse(p, text), c.ok) << c.chunk;
    }
}

}  // namespace
