/*
 * Turns API errors into HTTP responses and checks status, headers and JSON body. Two helpers read
 * the response: one fetches a header and insists that it occurs at most once, the other takes the
 * body, which must be buffered. The body is parsed back for the content checks and compared as raw
 * text for its spacing.
 */
#include <gtest/gtest.h>

#include <optional>

#include <boost/json/parse.hpp>

#include "runtime/api_error.h"

namespace {

std::optional<std::string> header(const http::Response& response, std::string_view name) {
    // Counted separately, because a lookup that returns one value would not reveal a repeated
    // header.
    EXPECT_LE(response.headers.count(name), 1u) << name;
    if (auto value = response.headers.get(name)) return std::string(*value);
    return std::nullopt;
}

std::string body_of(const http::Response& response) {
    auto bytes = response.body.buffered();
    EXPECT_TRUE(bytes.has_value());
    return bytes ? std::string(*bytes) : std::string();
}

TEST(ApiError, AnswerIsAnObjectWithOnlyTheErrorMember) {
    // Only the 429 rows expect a retry time. Quotes, a backslash, a newline, a control byte and
    // non-ASCII text must survive escaping and parsing, and an empty message still yields the
    // member.
    const struct {
        std::uint16_t status;
        std::string message;
        std::optional<std::string> retry_after;
    } cases[] = {
        {429, "configuration update queue is full", "60"},
        {429, "auth.rate_limited", "60"},
        {503, "auth.unavailable", std::nullopt},
        {409, "configuration changed; reload before saving", std::nullopt},
        {422, "invalid vhost: \"a\\b\"\n\x01 — ünïcode", std::nullopt},
        {500, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto response = runtime::ApiError{c.message, c.status}.into_response();
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(header(response, "content-type"), "application/json");
        EXPECT_EQ(header(response, "retry-after"), c.retry_after);
        auto body = boost::json::parse(body_of(response));
        ASSERT_TRUE(body.is_object());
        ASSERT_EQ(body.as_object().size(), 1u);
        EXPECT_EQ(body.as_object().at("error").as_string(), c.message);
    }
}

TEST(ApiError, BodyIsCompact) {
    auto response = runtime::ApiError{"configuration update queue is full", 429}.into_response();
    EXPECT_EQ(body_of(response), R"({"error":"configuration update queue is full"})");
    // Content type and retry time, and nothing else.
    EXPECT_EQ(response.headers.size(), 2u);
}

}  // namespace
