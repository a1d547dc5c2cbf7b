/*
 * Runs header sets and paths through the cache's parsing and decision functions and compares the
 * results with fixed expectations. Strict parsing of Cache-Control comes first, then number
 * parsing and two looser header scans. The later tables use the same kinds of header to decide
 * whether a request may use the cache and whether a stored answer of a given age may be served.
 * Table rows are independent of each other, and a row that combines several conditions pins which
 * of them wins.
 */
#include <gtest/gtest.h>

#include "cache/directives.h"
#include "cache/policy.h"
#include "test_headers.h"

namespace {

using cache::CacheState;
using cache::RequestPolicy;
using cache_test::headers;

// One bad item makes the whole header set invalid, so a caller gets no directives instead of a
// partial list. A repeated max-age is refused even with equal values, whether it stands in one
// header line or two, while a repeated immutable passes. Having no Cache-Control at all is valid,
// but an empty value or a trailing comma is not.
TEST(CacheDirectives, Grammar) {
    struct Case {
        http::Headers h;
        bool valid;
    };
    Case cases[] = {
        {headers({{"cache-control", "max-age=60, max-age=60"}}), false},
        {headers({{"cache-control", "max-age=60"}, {"cache-control", "max-age=60"}}), false},
        {headers({{"cache-control", "immutable, immutable=1"}}), true},
        {headers({{"cache-control", "max-age=60,"}}), false},
        {headers({{"cache-control", ""}}), false},
        {headers({{"cache-control", "no-cache=\"a, b\""}}), false},
        {headers({{"cache-control", "no-cache=\"set-cookie\""}}), true},
        {headers({{"cache-control", "MAX-AGE=\"60\""}}), true},
        {headers({{"cache-control", "no-store=1"}}), false},
        {headers({{"cache-control", "public=x"}}), false},
        {headers({{"cache-control", "private=x"}}), true},
        {headers({{"cache-control", "max-age=\"6\\0\""}}), false},
        {headers({{"cache-control", "max-age="}}), false},
        {headers({{"cache-control", "x=a\"b"}}), false},
        {headers({{"cache-control", "=5"}}), false},
        {headers({{"cache-control", "a@b"}}), false},
        {headers({{"cache-control", "caf\xc3\xa9"}}), false},
        {headers({}), true},
    };
    // The label reads the first header value behind a check for emptiness, because the last row
    // has no header to read.
    for (const auto& c : cases)
        EXPECT_EQ(cache::directives(c.h).has_value(), c.valid) << (c.h.empty() ? "" : c.h.value_at(0));
    // Three items give two directives. The name is matched in lower case, the quotes around 60 are
    // removed, and the first immutable stays without an argument although immutable=1 follows it.
    const auto d = cache::directives(headers({{"cache-control", "MAX-AGE=\"60\", immutable, immutable=1"}}));
    // This has to be an ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size(), 2u);
    // The first dereference reaches the directive that was found, the second its optional
    // argument. A directive without an argument is therefore found but holds nothing, which the
    // next check relies on.
    EXPECT_EQ(**d->find("max-age"), "60");
    EXPECT_FALSE(*d->find("immutable"));
}

// One leading plus is accepted, but a minus, a fraction, a leading space or a sign without digits
// is not. The largest 64-bit value parses, and the number one above it is refused, so an overflow
// cannot wrap round to a small lifetime.
TEST(CacheDirectives, Numbers) {
    EXPECT_EQ(cache::parse_number("+5"), 5u);
    EXPECT_EQ(cache::parse_number("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+", "-", "-1", "1.5", "18446744073709551616", " 1"})
        EXPECT_FALSE(cache::parse_number(bad)) << bad;
}

// These scans look for one token and tolerate what surrounds it. A stray byte in the first header
// line does not hide Only-If-Cached in the second, and empty list items before No-Cache are
// skipped. The token must stand alone, though: with an argument such as =1 or =x it no longer
// counts.
TEST(CacheDirectives, LenientScans) {
    EXPECT_TRUE(
        cache::only_if_cached(headers({{"cache-control", "max-age=\xff"}, {"cache-control", "Only-If-Cached"}})));
    EXPECT_FALSE(cache::only_if_cached(headers({{"cache-control", "only-if-cached=1"}})));
    EXPECT_TRUE(cache::pragma_no_cache(headers({{"pragma", ",, No-Cache"}})));
    EXPECT_FALSE(cache::pragma_no_cache(headers({{"pragma", "no-cache=x"}})));
}

// Rows with two conditions fix the order of the checks. An unfinished body is reported before
// Authorization, Authorization before no-store, and no-store before no-cache. Moving a check
// inside request_policy changes the reason that is reported even where the request is bypassed
// either way.
TEST(CachePolicy, RequestDecisionTable) {
    cache::Settings s;
    // A prefix matches whole path segments: /api excludes /api and /api/items but leaves /apix
    // alone.
    s.bypass_prefixes = {"/api"};
    cache::Settings query_off = s;
    query_off.bypass_query = true;
    cache::Settings everything = s;
    // The prefix / has to exclude /anything too, although no further slash follows it there, so a
    // plain segment comparison is not enough.
    everything.bypass_prefixes = {"/"};
    const http::Method get = http::MethodKind::get;
    struct Case {
        http::Method method;
        http::Headers h;
        // False means that the request body has not ended yet, which is enough to bypass the cache
        // even for a GET.
        bool body_at_end;
        const char* path;
        bool query;
        // Rows point at the settings above instead of copying them, so those objects must outlive
        // the table.
        const cache::Settings* settings;
        RequestPolicy expected;
    };
    const auto bypass = RequestPolicy::bypass;
    const auto revalidate = RequestPolicy::revalidate;
    Case cases[] = {
        {http::MethodKind::post, headers({}), true, "/", false, &s, bypass(cache::Reason::request_method)},
        {get, headers({{"authorization", "x"}}), false, "/", false, &s, bypass(cache::Reason::request_body)},
        {http::MethodKind::head, headers({}), true, "/", false, &s, RequestPolicy::use()},
        {get, headers({{"range", "bytes=0-1,5-6"}}), true, "/", false, &s,
         bypass(cache::Reason::request_range_unsupported)},
        {http::MethodKind::head, headers({{"range", "bytes=0-1"}}), true, "/", false, &s,
         bypass(cache::Reason::request_range_unsupported)},
        {get, headers({{"if-range", "\"x\""}}), true, "/", false, &s, bypass(cache::Reason::request_precondition)},
        {get, headers({}), true, "/", true, &query_off, bypass(cache::Reason::query_excluded)},
        {get, headers({}), true, "/", true, &s, RequestPolicy::use()},
        {get, headers({}), true, "/api", false, &s, bypass(cache::Reason::path_excluded)},
        {get, headers({}), true, "/api/items", false, &s, bypass(cache::Reason::path_excluded)},
        {get, headers({}), true, "/apix", false, &s, RequestPolicy::use()},
        {get, headers({}), true, "/anything", false, &everything, bypass(cache::Reason::path_excluded)},
        {get, headers({{"authorization", "x"}, {"cache-control", "no-store"}}), true, "/", false, &s,
         bypass(cache::Reason::request_authorization)},
        {get, headers({{"cookie", "a=b"}}), true, "/page", false, &s, bypass(cache::Reason::request_cookie)},
        {get, headers({{"cookie", "a=b"}}), true, "/a/b/STYLE.CSS", false, &s, RequestPolicy::use()},
        {get, headers({{"if-match", "*"}}), true, "/", false, &s, bypass(cache::Reason::request_precondition)},
        {get, headers({{"if-unmodified-since", "x"}}), true, "/", false, &s,
         bypass(cache::Reason::request_precondition)},
        {get, headers({{"upgrade", "websocket"}}), true, "/", false, &s, bypass(cache::Reason::request_upgrade)},
        {get, headers({{"cache-control", "max-age=1,"}}), true, "/", false, &s,
         bypass(cache::Reason::request_cache_control_invalid)},
        {get, headers({{"cache-control", "no-store, no-cache"}}), true, "/", false, &s,
         bypass(cache::Reason::request_no_store)},
        {get, headers({{"cache-control", "no-cache=x"}}), true, "/", false, &s,
         revalidate(cache::Reason::request_no_cache)},
        {get, headers({{"cache-control", "max-age=-1"}}), true, "/", false, &s,
         bypass(cache::Reason::request_cache_control_invalid)},
        {get, headers({{"cache-control", "max-age"}}), true, "/", false, &s,
         bypass(cache::Reason::request_cache_control_invalid)},
        {get, headers({{"cache-control", "max-age=18446744073709551616"}}), true, "/", false, &s,
         bypass(cache::Reason::request_cache_control_invalid)},
        {get, headers({{"cache-control", "max-age=0"}}), true, "/", false, &s,
         revalidate(cache::Reason::request_max_age)},
        {get, headers({{"cache-control", "max-age=+5"}}), true, "/", false, &s, RequestPolicy::use()},
        {get, headers({{"cache-control", "min-fresh"}}), true, "/", false, &s,
         bypass(cache::Reason::request_cache_control_invalid)},
        {get, headers({{"cache-control", "max-stale"}}), true, "/", false, &s, RequestPolicy::use()},
        {get, headers({{"cache-control", "max-stale=x"}}), true, "/", false, &s,
         bypass(cache::Reason::request_cache_control_invalid)},
        {get, headers({{"pragma", "No-Cache"}}), true, "/", false, &s,
         revalidate(cache::Reason::request_pragma_no_cache)},
        {get, headers({{"pragma", "no-cache"}, {"cache-control", "max-stale"}}), true, "/", false, &s,
         RequestPolicy::use()},
        {get, headers({{"if-none-match", "\"x\""}, {"if-modified-since", "x"}}), true, "/", false, &s,
         RequestPolicy::use()},
    };
    for (const auto& c : cases) {
        const auto got = cache::request_policy(c.method, c.h, c.body_at_end, c.path, c.query, *c.settings);
        // A policy that uses the cache carries no reason, so the label falls back to a fixed word
        // instead of dereferencing an empty optional.
        EXPECT_EQ(got, c.expected) << c.path << " " << (c.h.empty() ? "" : c.h.name_at(0)) << " got "
                                   << (got.reason ? cache::name(*got.reason) : "use");
    }
}

// The extension is what follows the last dot of the last path segment, compared without regard to
// case. In /a/b.css/ the last segment is empty, so the css before the slash does not count, and a
// trailing dot gives an empty extension that matches nothing.
TEST(CachePolicy, CookieExemptionByExtension) {
    cache::Settings s;
    s.static_extensions = {"css"};
    EXPECT_TRUE(cache::ignore_cookie_for_path(s, "/a/b/STYLE.CSS"));
    EXPECT_FALSE(cache::ignore_cookie_for_path(s, "/a/b.css/"));
    EXPECT_FALSE(cache::ignore_cookie_for_path(s, "/a/file."));
    EXPECT_FALSE(cache::ignore_cookie_for_path(s, "/a/file"));
    // With the switch off, a listed extension no longer exempts the path.
    s.static_ignore_cookies = false;
    EXPECT_FALSE(cache::ignore_cookie_for_path(s, "/a/b/style.css"));
}

// An object is fresh while its age is below its ttl, so age 10 with ttl 10 is already stale.
// Staleness is age minus ttl: 16 - 10 = 6 lies outside a window of 5, is allowed by max-stale=6
// and refused by max-stale=5. For min-fresh the lifetime left counts: 10 - 5 = 5 satisfies
// min-fresh=5 but not 6.
TEST(CachePolicy, FreshnessStates) {
    struct Case {
        std::uint64_t age, ttl, swr;
        // The first two flags matter once the object is stale, so age 5 of 10 stays fresh with
        // both set. The third applies even to a fresh object, and neither the stale window nor
        // max-stale overrides it.
        bool must, proxy, requires_revalidation;
        http::Headers request;
        CacheState expected;
    };
    // A request can be stricter than the stored windows: at age 12, max-age=11 forces revalidation
    // despite a window of 100. A malformed request header also ends in revalidation instead of
    // being ignored.
    Case cases[] = {
        {10, 10, 5, false, false, false, headers({}), CacheState::stale_while_revalidate},
        {16, 10, 5, false, false, false, headers({}), CacheState::must_revalidate},
        {16, 10, 5, false, false, false, headers({{"cache-control", "max-stale=6"}}), CacheState::stale_allowed},
        {16, 10, 5, false, false, false, headers({{"cache-control", "max-stale=5"}}), CacheState::must_revalidate},
        {16, 10, 0, false, false, false, headers({{"cache-control", "max-stale"}}), CacheState::stale_allowed},
        {5, 10, 0, false, false, false, headers({{"cache-control", "max-age=3"}}), CacheState::must_revalidate},
        {5, 10, 0, false, false, false, headers({{"cache-control", "min-fresh=6"}}), CacheState::must_revalidate},
        {5, 10, 0, false, false, false, headers({{"cache-control", "min-fresh=5"}}), CacheState::fresh},
        {5, 10, 0, true, true, false, headers({}), CacheState::fresh},
        {5, 10, 100, false, false, true, headers({}), CacheState::must_revalidate},
        {12, 10, 100, false, false, true, headers({{"cache-control", "max-stale"}}), CacheState::must_revalidate},
        {12, 10, 100, true, false, false, headers({}), CacheState::must_revalidate},
        {12, 10, 100, false, false, false, headers({{"cache-control", "max-age=11"}}), CacheState::must_revalidate},
        {5, 10, 0, false, false, false, headers({{"cache-control", "max-age=1,"}}), CacheState::must_revalidate},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cache::cache_state(c.age, c.ttl, c.swr, c.must, c.proxy, c.requires_revalidation, c.request),
                  c.expected)
            << c.age << "/" << c.ttl;
    }
}

}  // namespace
