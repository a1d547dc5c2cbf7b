/*
 * Checks which request heads http3::invalid_headers refuses and how declared_length reads
 * content-length. Connection-specific fields are refused even when empty, `te` may only be exactly
 * "trailers", and content-length must occur once and be a decimal number that fits 64 bits. Both
 * functions agree on accepting a leading plus sign.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http3/checks.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

http::Headers headers(const Fields& fields) {
    http::Headers out;
    // Appending keeps repeated names as separate fields, which the rows with two `te` or two
    // content-length fields need.
    for (const auto& [name, value] : fields) out.append(std::string_view(name), value);
    return out;
}

TEST(InvalidHeaders, RefusedHeads) {
    // 18446744073709551616 is 2^64, one more than the largest accepted value below. A plus sign
    // without digits is refused, while "+5" is accepted.
    const std::vector<Fields> refused = {
        {{"connection", "close"}},
        {{"Connection", ""}},
        {{"keep-alive", "timeout=5"}},
        {{"proxy-connection", "keep-alive"}},
        {{"transfer-encoding", "chunked"}},
        {{"upgrade", "websocket"}},
        {{"te", "Trailers"}},
        {{"te", "gzip"}},
        {{"te", "trailers, gzip"}},
        {{"te", " trailers"}},
        {{"te", "trailers"}, {"te", "gzip"}},
        {{"content-length", "10"}, {"content-length", "10"}},
        {{"content-length", ""}},
        {{"content-length", "-1"}},
        {{"content-length", "0x10"}},
        {{"content-length", "1 0"}},
        {{"content-length", "18446744073709551616"}},
        {{"content-length", "99999999999999999999"}},
        {{"content-length", "+"}},
    };
    for (const auto& fields : refused) {
        EXPECT_TRUE(http3::invalid_headers(headers(fields))) << fields.front().first << ": " << fields.front().second;
    }
}

TEST(InvalidHeaders, AcceptedHeads) {
    const std::vector<Fields> accepted = {
        {},
        {{"accept", "*/*"}, {"host", "example.com"}},
        {{"te", "trailers"}},
        {{"content-length", "0"}},
        {{"content-length", "+5"}},
        {{"content-length", "18446744073709551615"}},
    };
    for (const auto& fields : accepted) {
        // The first accepted head has no fields, so front() may not be called on it.
        EXPECT_FALSE(http3::invalid_headers(headers(fields))) << (fields.empty() ? "" : fields.front().second);
    }
}

TEST(DeclaredLength, ParsesTheFirstValue) {
    EXPECT_EQ(http3::declared_length(headers({{"content-length", "+5"}})), 5u);
    EXPECT_EQ(http3::declared_length(headers({{"content-length", "18446744073709551615"}})), 18446744073709551615ull);
    // An absent length and an unreadable one both give nullopt, so a caller cannot tell them apart
    // by this result.
    EXPECT_EQ(http3::declared_length(headers({})), std::nullopt);
    EXPECT_EQ(http3::declared_length(headers({{"content-length", "5x"}})), std::nullopt);
}

}  // namespace
