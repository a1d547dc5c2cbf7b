/*
 * Checks the text the admin side writes for cache invalidations and cleanups, and how an id is
 * read from the end of a request path. The detail tests compare whole strings, so field order,
 * separators and the words for absent values are all part of what is held fixed. The path test
 * runs a table of accepted and refused endings through one prefix.
 */
#include <gtest/gtest.h>

#include "admin/cache_views.h"

namespace {

using cache::InvalidationOperation;
using cache::InvalidationSelector;

// The host and vhost stay optional up to the request itself, so a case can tell an absent name
// from a given one.
cache::InvalidationRequest request(InvalidationOperation operation, InvalidationSelector selector, std::string value,
                                   std::optional<std::string> host, std::optional<std::string> vhost) {
    cache::InvalidationRequest r;
    r.operation = operation;
    r.selector = selector;
    r.value = std::move(value);
    r.host = std::move(host);
    r.vhost = std::move(vhost);
    return r;
}

TEST(CacheAudit, InvalidationDetailsNameTheRequestAsReceived) {
    struct Case {
        cache::InvalidationRequest request;
        std::string detail;
    };
    const Case cases[] = {
        {request(InvalidationOperation::purge, InvalidationSelector::exact, "/a\"b", "Example.COM", std::nullopt),
         R"(operation=Purge; selector=Exact; vhost=all; host=Example.COM; value="/a\"b")"},
        {request(InvalidationOperation::ban, InvalidationSelector::cache_key, std::string(64, 'a'), std::nullopt,
                 "site"),
         "operation=Ban; selector=CacheKey; vhost=site; host=any; value=\"" + std::string(64, 'a') + "\""},
        {request(InvalidationOperation::ban, InvalidationSelector::regex, "^/x\\d\n", std::nullopt, std::nullopt),
         R"(operation=Ban; selector=Regex; vhost=all; host=any; value="^/x\\d\n")"},
        {request(InvalidationOperation::purge, InvalidationSelector::tag, "t\x01\t", std::nullopt, std::nullopt),
         R"(operation=Purge; selector=Tag; vhost=all; host=any; value="t\u{1}\t")"},
        {request(InvalidationOperation::purge, InvalidationSelector::prefix, "/static/\xc3\xa9", std::nullopt,
                 std::nullopt),
         "operation=Purge; selector=Prefix; vhost=all; host=any; value=\"/static/\xc3\xa9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(admin::invalidation_detail(c.request), c.detail);
}

TEST(CacheAudit, CleanupDetailsWriteUnsetCriteriaAsNone) {
    // The braces fill the criteria by position. A set number is wrapped, so 100 reads Some(100),
    // while the flag is written bare.
    EXPECT_EQ(admin::cleanup_detail({std::nullopt, 100, false}),
              "unused_for_seconds=None; oldest=Some(100); hits_zero=false");
    EXPECT_EQ(admin::cleanup_detail({3600, std::nullopt, true}),
              "unused_for_seconds=Some(3600); oldest=None; hits_zero=true");
}

TEST(CacheAudit, PathIdsAreUnsignedDecimals) {
    struct Case {
        const char* path;
        std::optional<std::uint64_t> id;
    };
    // A single leading plus is accepted, so +7 gives 7. 18446744073709551615 is the largest 64-bit
    // value; one more gives no id instead of wrapping to 0. An empty ending, a lone sign or a
    // trailing letter, as in 1x, also gives none.
    const Case cases[] = {
        {"/api/cache/bans/7", 7},
        {"/api/cache/bans/+7", 7},
        {"/api/cache/bans/18446744073709551615", 18446744073709551615ULL},
        {"/api/cache/bans/18446744073709551616", std::nullopt},
        {"/api/cache/bans/-1", std::nullopt},
        {"/api/cache/bans/abc", std::nullopt},
        {"/api/cache/bans/", std::nullopt},
        {"/api/cache/bans/+", std::nullopt},
        {"/api/cache/bans/1x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(admin::trailing_id(c.path, "/api/cache/bans/"), c.id) << c.path;
}

}  // namespace
