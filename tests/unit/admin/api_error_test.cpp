/*
 * Checks how an error of the administration API becomes an HTTP response. The tables give a
 * message and a status, into_response() builds the answer, and two helpers read back a single
 * header and the buffered body. Update errors take one step more: admin::api_error first turns
 * their kind into a status, then the same conversion runs. The helpers make checks of their own,
 * so a repeated header or a body that is not buffered fails the calling test too.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "admin/api_error.h"

namespace {

// Looking a header up by name would hide a repeated one, so the count is checked first. The value
// is copied into a string and no longer depends on the response; an absent header gives nullopt,
// which the tables use for "must not be sent".
std::optional<std::string> header(const http::Response& response, std::string_view name) {
    EXPECT_LE(response.headers.count(name), 1u) << name;
    if (auto value = response.headers.get(name)) return std::string(*value);
    return std::nullopt;
}

// A body that is not buffered fails the check and reads as empty, so the comparison in the caller
// still runs.
std::string body_of(const http::Response& response) {
    auto bytes = response.body.buffered();
    EXPECT_TRUE(bytes.has_value());
    return bytes ? std::string(*bytes) : std::string();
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
    // The rows cover what could break the JSON: quotes, a backslash, a newline, a control
    // character, non-ASCII letters and an empty message. Comparing after parsing shows that the
    // message survives the escaping. Both 429 rows carry "retry-after" although their messages
    // differ.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto response = admin::ApiError{c.message, c.status}.into_response();
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(header(response, "content-type"), "application/json");
        EXPECT_EQ(header(response, "retry-after"), c.retry_after);
        auto body = boost::json::parse(body_of(response));
        ASSERT_TRUE(body.is_object());
        // Stops unless there is exactly one member, as an extra one would mean the error gives
        // away more than its message.
        ASSERT_EQ(body.as_object().size(), 1u);
        EXPECT_EQ(body.as_object().at("error").as_string(), c.message);
    }
}

TEST(ApiError, BodyIsCompact) {
    auto response = admin::ApiError{"configuration update queue is full", 429}.into_response();
    EXPECT_EQ(body_of(response), R"({"error":"configuration update queue is full"})");
    // The two are the content type and "retry-after", so any further header fails here.
    EXPECT_EQ(response.headers.size(), 2u);
}

// Each kind of update error with the answer the panel and the API clients rely on. The messages
// are those the pipeline gives; a kind answered with another kind's status fails its row.
TEST(ApiError, UpdateErrorKindsAnswerTheirStatusWithTheMessage) {
    using Kind = config::UpdateErrorKind;
    const struct {
        Kind kind;
        std::string message;
        std::uint16_t status;
        std::optional<std::string> retry_after;
    } cases[] = {
        {Kind::busy, "configuration update queue is full", 429, "60"},
        {Kind::conflict, "configuration changed; reload before saving", 409, std::nullopt},
        {Kind::invalid, "vhost a: no route", 422, std::nullopt},
        {Kind::out_of_range, "revision overflow", 400, std::nullopt},
        {Kind::failed, "configuration was not saved", 500, std::nullopt},
        {Kind::shutting_down, "server is shutting down", 503, std::nullopt},
    };
    // Collects the kinds the rows went through; being a set, it does not count a repeated kind
    // twice.
    std::set<Kind> covered;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(config::name(c.kind)));
        covered.insert(c.kind);
        auto response = admin::api_error(config::UpdateError{c.kind, c.message}).into_response();
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(header(response, "retry-after"), c.retry_after);
        // The expected text comes from the same JSON library, so a message that needs escaping can
        // be added as a row without escaping it by hand.
        boost::json::object expected;
        expected["error"] = c.message;
        EXPECT_EQ(body_of(response), boost::json::serialize(expected));
    }
    // The six rows hold six different kinds. When the kind count grows, this fails until the new
    // kind has a row with its status.
    EXPECT_EQ(covered.size(), config::kUpdateErrorKinds) << "a kind without a row here";
}

}  // namespace
