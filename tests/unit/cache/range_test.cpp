/*
 * Covers byte ranges from the request header to the bytes sent. Range and If-Range headers are
 * first read into a RangeRequest, then ranges built directly are applied to a stored hit and the
 * resulting status, headers and body are compared. The last test shows when an If-Range value lets
 * the range apply and when the full body is sent instead.
 */
#include <gtest/gtest.h>

#include "cache/entry.h"
#include "cache/range.h"
#include "model/compression/policy.h"
#include "test_headers.h"

namespace {

using cache::RangeRequest;
using cache_test::headers;

// Without a Range header the result is the default value, which is distinct from unsupported. A
// HEAD request with a range is unsupported even when the range itself is well formed.
TEST(CacheRange, Reading) {
    const http::Method get = http::MethodKind::get;
    struct Case {
        http::Method method;
        http::Headers h;
        RangeRequest expected;
    };
    const RangeRequest unsupported{RangeRequest::Kind::unsupported};
    // Spaces around the unit and numbers and a leading plus are tolerated, but the unit must be
    // lower case. A reversed range, a list of ranges, a number beyond 64 bits, or a repeated Range
    // or If-Range header is unsupported. A suffix of 0 still reads as a range here; it is refused
    // later, when it is applied.
    Case cases[] = {
        {get, headers({}), RangeRequest{}},
        {get, headers({{"range", "bytes=0-99"}}), RangeRequest::from_to(0, 99)},
        {get, headers({{"range", " bytes= 5 - "}}), RangeRequest::from(5)},
        {get, headers({{"range", "bytes=-0"}}), RangeRequest::suffix(0)},
        {get, headers({{"range", "bytes=+1-+2"}}), RangeRequest::from_to(1, 2)},
        {get, headers({{"range", "bytes=5-4"}}), unsupported},
        {get, headers({{"range", "bytes=-"}}), unsupported},
        {get, headers({{"range", "bytes=a-b"}}), unsupported},
        {get, headers({{"range", "bytes=0-1,5-6"}}), unsupported},
        {get, headers({{"range", "Bytes=0-1"}}), unsupported},
        {get, headers({{"range", "bytes="}}), unsupported},
        {get, headers({{"range", "bytes=0-1"}, {"range", "bytes=0-1"}}), unsupported},
        {get, headers({{"range", "bytes=0-1"}, {"if-range", "a"}, {"if-range", "b"}}), unsupported},
        {get, headers({{"range", "bytes=0-18446744073709551616"}}), unsupported},
        {http::MethodKind::head, headers({{"range", "bytes=0-1"}}), unsupported},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cache::request_range(c.method, c.h), c.expected) << (c.h.empty() ? "" : c.h.value_at(0));
}

// Moves the body into one shared string and hands that to both the response and the hit, so the
// two describe the same bytes.
cache::Hit hit_of(std::string body, http::Headers h = headers({{"etag", "\"v1\""}})) {
    auto shared = std::make_shared<const std::string>(std::move(body));
    cache::Hit hit;
    hit.response = cache::stored_response(std::move(h), shared, false, false);
    hit.body = shared;
    return hit;
}

// A header that is absent from the response appears here as an empty string.
struct Answer {
    int status;
    std::string content_range;
    std::string content_length;
    std::string body;
};

// Takes the hit by value because polling uses up the response body.
Answer answer(cache::Hit hit) {
    Answer a;
    a.status = hit.response.status;
    a.content_range = std::string(hit.response.headers.get("content-range").value_or(""));
    a.content_length = std::string(hit.response.headers.get("content-length").value_or(""));
    // Every body here answers at once.
    while (auto frame = hit.response.body.poll()) {
        // Reading ends at the first result that holds no data frame, so a body cut short shows up
        // as a wrong size in the caller.
        if (!*frame || !(*frame)->is_data()) break;
        a.body.append((*frame)->data);
    }
    return a;
}

// An end past the body is clipped: 990-2000 of 1000 bytes becomes 990-999, which is 999 - 990 + 1
// = 10 bytes. A start equal to the length is already outside and gives 416 with the size after the
// slash. A suffix longer than the body yields the whole body, while suffix 0 and any range on an
// empty body give 416.
TEST(CacheRange, Answers) {
    const std::string thousand(1000, 'x');
    struct Case {
        std::string body;
        RangeRequest range;
        int status;
        std::string content_range, content_length;
        std::size_t body_size;
    };
    Case cases[] = {
        {thousand, RangeRequest::from_to(0, 99), 206, "bytes 0-99/1000", "100", 100},
        {thousand, RangeRequest::from_to(990, 2000), 206, "bytes 990-999/1000", "10", 10},
        {thousand, RangeRequest::from(1000), 416, "bytes */1000", "0", 0},
        {std::string(60, 'y'), RangeRequest::suffix(100), 206, "bytes 0-59/60", "60", 60},
        {std::string(60, 'y'), RangeRequest::suffix(0), 416, "bytes */60", "0", 0},
        {thousand, RangeRequest::from(0), 206, "bytes 0-999/1000", "1000", 1000},
        {"", RangeRequest::from(0), 416, "bytes */0", "0", 0},
    };
    for (const auto& c : cases) {
        cache::Hit h = hit_of(c.body).apply_range(c.range, std::nullopt);
        // The mark is expected on 416 answers as well as on slices. Compressing a slice afterwards
        // would make its byte counts wrong.
        EXPECT_TRUE(h.response.extensions.contains<compression::Skip>());
        EXPECT_EQ(h.response.headers.get("accept-ranges"), "bytes");
        // The hit is moved away here, so its extensions and headers have to be checked first.
        const Answer a = answer(std::move(h));
        EXPECT_EQ(a.status, c.status) << c.content_range;
        EXPECT_EQ(a.content_range, c.content_range);
        EXPECT_EQ(a.content_length, c.content_length);
        EXPECT_EQ(a.body.size(), c.body_size);
    }
    // The table compares sizes of bodies made of one repeated letter, which cannot reveal a wrong
    // offset. Distinct digits can: 2 to 4 inclusive is 234.
    const Answer slice = answer(hit_of("0123456789").apply_range(RangeRequest::from_to(2, 4), std::nullopt));
    EXPECT_EQ(slice.body, "234");
}

// A validator that does not match strongly drops the range and yields the full answer with status
// 200, not an error.
TEST(CacheRange, IfRange) {
    const auto range = RangeRequest::from_to(0, 1);
    // Last-Modified is strong only when the response's Date is at least a second later.
    const auto dated = headers({{"etag", "\"v1\""},
                                {"last-modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
                                {"date", "Sun, 06 Nov 1994 08:49:38 GMT"}});
    // The date sent by the client equals this Last-Modified exactly, but with Date in the same
    // second it is not strong, so the range is dropped.
    const auto same_second =
        headers({{"last-modified", "Sun, 06 Nov 1994 08:49:37 GMT"}, {"date", "Sun, 06 Nov 1994 08:49:37 GMT"}});
    struct Case {
        http::Headers stored;
        std::string if_range;
        int status;
    };
    // A weak tag does not match even when both sides are identical, and an empty value matches
    // nothing.
    Case cases[] = {
        {headers({{"etag", "\"v1\""}}), "\"v1\"", 206},
        {headers({{"etag", "W/\"v1\""}}), "W/\"v1\"", 200},
        {headers({{"etag", "W/\"v1\""}}), "\"v1\"", 200},
        {headers({{"etag", "\"v1\""}}), "\"v2\"", 200},
        {dated, "Sun, 06 Nov 1994 08:49:37 GMT", 206},
        {dated, "Sun, 06 Nov 1994 08:49:36 GMT", 200},
        // A newer date does not match: the client's copy may be newer than the stored one.
        {dated, "Sun, 06 Nov 1994 08:49:38 GMT", 200},
        {same_second, "Sun, 06 Nov 1994 08:49:37 GMT", 200},
        {dated, "", 200},
    };
    for (const auto& c : cases) {
        cache::Hit h = hit_of("abcdef", c.stored).apply_range(range, c.if_range);
        EXPECT_EQ(h.response.status, c.status) << c.if_range;
        // A full answer must not carry the Accept-Ranges header that applied ranges have.
        if (c.status == 200) {
            EXPECT_FALSE(h.response.headers.contains("accept-ranges"));
        }
    }
}

}  // namespace
