#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <boost/json/parse.hpp>

#include "runtime/api_error.h"

namespace {

std::optional<std::string> header(const runtime::ApiResponse& response, const std::string& name) {
    auto it = std::find_if(response.headers.begin(), response.headers.end(),
                           [&](const auto& h) { return h.first == name; });
    if (it == response.headers.end()) return std::nullopt;
    return it->second;
}

TEST(ApiError, AnswerIsAnObjectWithOnlyTheErrorMember) {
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
        auto body = boost::json::parse(response.body);
        ASSERT_TRUE(body.is_object());
        ASSERT_EQ(body.as_object().size(), 1u);
        EXPECT_EQ(body.as_object().at("error").as_string(), c.message);
    }
}

TEST(ApiError, BodyIsCompact) {
    auto response = runtime::ApiError{"configuration update queue is full", 429}.into_response();
    EXPECT_EQ(response.body, R"({"error":"configuration update queue is full"})");
    EXPECT_EQ(response.headers.size(), 2u);
}

}  // namespace
