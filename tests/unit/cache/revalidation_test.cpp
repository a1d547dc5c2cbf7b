/*
 * Checks both sides of conditional requests: when the cache may answer 304 to its client, and
 * which validators it sends to the origin for its own copy. The stored headers and the origin's
 * validators are kept apart in a snapshot, because the tag served to clients can differ from the
 * origin's. Further tests merge the headers of an origin's 304 into the stored ones, strip a
 * response down to a 304, and name the request directive that forces a revalidation.
 */
#include <gtest/gtest.h>

#include "cache/revalidation.h"
#include "test_headers.h"

namespace {

using cache_test::headers;

// The stored headers are what clients see, while the two optional values are what the origin is
// asked about. Age and ttl keep their defaults, so tests that depend on them set them afterwards.
cache::Revalidation snapshot(http::Headers stored, std::optional<std::string> etag, std::optional<std::string> lm) {
    cache::Revalidation r;
    r.headers = std::make_shared<const http::Headers>(std::move(stored));
    r.origin_etag = std::move(etag);
    r.origin_last_modified = std::move(lm);
    r.body = std::make_shared<const std::string>("body");
    return r;
}

// Tags compare weakly, so W/ on either side makes no difference. If-None-Match takes precedence:
// when its tag fails, a later If-Modified-Since date does not rescue the request. An unterminated
// tag matches nothing, and * needs more than an empty set of stored headers.
TEST(CacheConditionals, NotModified) {
    const auto strong = headers({{"etag", "\"a\""}, {"last-modified", "Sun, 06 Nov 1994 08:49:37 GMT"}});
    const auto weak = headers({{"etag", "W/\"a\""}});
    struct Case {
        http::Headers request;
        const http::Headers* stored;
        bool expected;
    };
    const http::Headers none;
    Case cases[] = {
        {headers({{"if-none-match", "W/\"a\""}}), &strong, true},
        {headers({{"if-none-match", "\"a\""}}), &weak, true},
        {headers({{"if-none-match", "*"}}), &none, false},
        {headers({{"if-none-match", "*"}}), &strong, true},
        {headers({{"if-none-match", "\"x\", \"a\""}}), &strong, true},
        {headers({{"if-none-match", "\"x,a\""}}), &strong, false},
        {headers({{"if-none-match", "\"a"}}), &strong, false},
        {headers({{"if-none-match", "\"x\""}, {"if-modified-since", "Mon, 07 Nov 1994 08:49:37 GMT"}}), &strong, false},
        {headers({{"if-modified-since", "Sun, 06 Nov 1994 08:49:37 GMT"}}), &strong, true},
        {headers({{"if-modified-since", "Sun, 06 Nov 1994 08:49:36 GMT"}}), &strong, false},
        {headers({}), &strong, false},
    };
    for (const auto& c : cases) EXPECT_EQ(cache::conditional_not_modified(c.request, *c.stored), c.expected);
    // A comma inside quotes belongs to the tag. Splitting the list at each comma would miss this
    // match and would wrongly match "a" in the table row with "x,a".
    const auto comma_tag = headers({{"etag", "\"x,a\""}});
    EXPECT_TRUE(cache::conditional_not_modified(headers({{"if-none-match", "\"y\", \"x,a\""}}), comma_tag));
}

// apply_validators returns true when the request now carries the origin's validators, so that a
// 304 would speak about the stored copy.
TEST(CacheConditionals, ValidatorsForTheOrigin) {
    const auto stored = headers({{"etag", "\"a\""}, {"last-modified", "Sun, 06 Nov 1994 08:49:37 GMT"}});
    const auto both = snapshot(stored, "\"origin\"", "Sat, 05 Nov 1994 08:49:37 GMT");
    http::Headers plain;
    EXPECT_TRUE(both.apply_validators(plain));
    EXPECT_EQ(plain.get("if-none-match"), "\"origin\"");
    EXPECT_FALSE(plain.contains("if-modified-since"));

    // The client also holds "x", which is not the stored tag, and a 304 to this list could refer
    // to it. The headers are therefore left alone and the result is false.
    auto two = headers({{"if-none-match", "\"x\", \"a\""}});
    EXPECT_FALSE(both.apply_validators(two));
    EXPECT_EQ(two.get("if-none-match"), "\"x\", \"a\"");

    // The client's single tag names the stored copy, weak or not, so it is replaced by the
    // origin's tag and the date is dropped.
    auto same = headers({{"if-none-match", "W/\"a\""}, {"if-modified-since", "x"}});
    EXPECT_TRUE(both.apply_validators(same));
    EXPECT_EQ(same.get("if-none-match"), "\"origin\"");
    EXPECT_FALSE(same.contains("if-modified-since"));

    // The older date format names the same instant as the stored Last-Modified. Times are
    // compared, not text, and the origin's own date is sent on.
    auto since = headers({{"if-modified-since", "Sunday, 06-Nov-94 08:49:37 GMT"}});
    EXPECT_TRUE(both.apply_validators(since));
    EXPECT_EQ(since.get("if-modified-since"), "Sat, 05 Nov 1994 08:49:37 GMT");

    // Without an origin tag the Last-Modified value is used, passed on as it is without being
    // parsed.
    const auto lm_only = snapshot(stored, std::nullopt, "LM");
    http::Headers req;
    EXPECT_TRUE(lm_only.apply_validators(req));
    EXPECT_EQ(req.get("if-modified-since"), "LM");
    // With no validator to offer, the request must stay unchanged and the result is false.
    http::Headers untouched;
    EXPECT_FALSE(snapshot(stored, std::nullopt, std::nullopt).apply_validators(untouched));
    EXPECT_TRUE(untouched.empty());
}

// Caching rules come from the 304, but Content-Length and Content-Encoding describe the body that
// stays stored, so the 304's 0 and identity must not replace 4 and gzip. The old Age is dropped
// because it belonged to the earlier answer.
TEST(CacheConditionals, MergingA304) {
    const auto stored = headers({{"etag", "\"t\""},
                                 {"cache-control", "max-age=5"},
                                 {"age", "3"},
                                 {"content-length", "4"},
                                 {"content-encoding", "gzip"},
                                 {"date", "Sun, 06 Nov 1994 08:49:37 GMT"}});
    const auto merged = cache::merge_revalidated_headers(
        stored, headers({{"cache-control", "max-age=60"}, {"content-length", "0"}, {"content-encoding", "identity"}}));
    EXPECT_EQ(merged.get("cache-control"), "max-age=60");
    EXPECT_FALSE(merged.contains("age"));
    EXPECT_EQ(merged.get("content-length"), "4");
    EXPECT_EQ(merged.get("content-encoding"), "gzip");
    // This 304 has no Date, and the stored one must not survive the merge.
    EXPECT_NE(merged.get("date"), "Sun, 06 Nov 1994 08:49:37 GMT");

    // A transformed object keeps the tag it was served with.
    const auto r = snapshot(stored, "\"origin\"", std::nullopt);
    EXPECT_EQ(r.merge_validation_headers(headers({{"etag", "\"origin\""}})).get("etag"), "\"t\"");
    // Here the served tag equals the origin's, so the object was not transformed and a new tag in
    // the 304 is taken over.
    const auto same = snapshot(stored, "\"t\"", std::nullopt);
    EXPECT_EQ(same.merge_validation_headers(headers({{"etag", "\"new\""}})).get("etag"), "\"new\"");
}

// Headers that frame a body are removed along with the body, while the validator stays so that the
// client can match its copy.
TEST(CacheConditionals, NotModifiedAnswer) {
    http::Response r;
    r.headers =
        headers({{"content-length", "1234"}, {"transfer-encoding", "chunked"}, {"etag", "\"a\""}, {"age", "3"}});
    r.body = http::Body::from_string("x");
    const auto nm = cache::make_not_modified(std::move(r));
    EXPECT_EQ(nm.status, 304);
    EXPECT_FALSE(nm.headers.contains("content-length"));
    EXPECT_FALSE(nm.headers.contains("transfer-encoding"));
    EXPECT_EQ(nm.headers.get("etag"), "\"a\"");
    EXPECT_TRUE(nm.body.is_end_stream());
}

// Age 10 exceeds max-age=5. At age 50 of 60 only 10 seconds are left, fewer than min-fresh=20 asks
// for.
TEST(CacheConditionals, RequestFreshnessReasons) {
    auto r = snapshot({}, std::nullopt, std::nullopt);
    r.age = 10;
    r.ttl = 60;
    EXPECT_EQ(r.request_freshness_revalidation_reason(headers({{"cache-control", "max-age=5"}})),
              cache::Reason::request_max_age);
    r.age = 50;
    EXPECT_EQ(r.request_freshness_revalidation_reason(headers({{"cache-control", "min-fresh=20"}})),
              cache::Reason::request_min_fresh);
    // An unreadable max-age is skipped here and does not hide the min-fresh that follows.
    EXPECT_EQ(r.request_freshness_revalidation_reason(headers({{"cache-control", "max-age=x, min-fresh=20"}})),
              cache::Reason::request_min_fresh);
    EXPECT_EQ(r.request_freshness_revalidation_reason(headers({})), std::nullopt);
}

}  // namespace
