/*
 * Checks how a response head becomes a storage plan: whether it may be stored, for how long, at
 * what starting age and under which Vary names. plan_at yields a plan or nothing, and
 * response_reason names the cause of a refusal. The remaining tests derive a new plan from an
 * existing one, by combining two, removing a Vary name or fitting the plan to a stored head. Wall
 * time and steady time are both fixed constants passed in, so results do not depend on when the
 * tests run.
 */
#include <gtest/gtest.h>

#include "cache/plan.h"
#include "http/date.h"
#include "test_headers.h"

namespace {

using namespace std::chrono;
using cache_test::headers;

// Wall time, which Date and Expires are measured against. It falls on a whole second, so
// formatting it as an HTTP date loses nothing.
const system_clock::time_point kNow = sys_days{year{2026} / March / 1} + hours{12};
// Steady time, recorded as planned_at and used to carry an age forward.
const steady_clock::time_point kMono = steady_clock::time_point{} + hours{1000};

// Counts backwards from kNow, so a negative argument gives a future date: date(-90s) is 90 seconds
// ahead.
std::string date(seconds before) { return http::format_imf_fixdate(floor<seconds>(kNow - before)); }

std::optional<cache::Plan> plan(const http::Headers& h, const cache::Settings& s = {}, nanoseconds delay = {},
                                int status = 200) {
    return cache::plan_at(static_cast<std::uint16_t>(status), h, s, delay, kNow, kMono);
}

TEST(CachePlan, Lifetimes) {
    cache::Settings s;
    // Not zero, so a lifetime taken from the default can be told from an explicit 0.
    s.default_ttl_seconds = 30;
    struct Case {
        http::Headers h;
        std::optional<std::uint64_t> ttl;
    };
    const std::string now = date(0s);
    // The default applies to "public" but not to a head without Cache-Control. s-maxage wins over
    // max-age, and when it lacks its value the head is refused instead of falling back to max-age.
    // Lifetimes are cut to 86,400 s, one day. Expires counts from Date: equal gives 0, earlier
    // refuses. no-cache needs a validator such as ETag, even beside a max-age.
    Case cases[] = {
        {headers({{"cache-control", "public"}}), 30},
        {headers({{"content-type", "text/html"}}), std::nullopt},
        {headers({{"cache-control", "s-maxage=10, max-age=100"}}), 10},
        {headers({{"cache-control", "s-maxage, max-age=100"}}), std::nullopt},
        {headers({{"cache-control", "max-age=999999999"}}), 86'400},
        {headers({{"date", now}, {"expires", now}}), 0},
        {headers({{"date", now}, {"expires", date(-90s)}}), 90},
        {headers({{"date", now}, {"expires", date(1s)}}), std::nullopt},
        {headers({{"expires", "0"}}), std::nullopt},
        {headers({{"cache-control", "no-cache"}, {"etag", "\"a\""}}), 0},
        {headers({{"cache-control", "no-cache, max-age=60"}, {"etag", "\"a\""}}), 60},
        {headers({{"cache-control", "no-cache, max-age=60"}}), std::nullopt},
        {headers({{"cache-control", "private"}}), std::nullopt},
        {headers({{"cache-control", "max-age=5, must-understand"}}), std::nullopt},
        {headers({{"cache-control", "max-age=5, stale-if-error"}}), std::nullopt},
        {headers({{"cache-control", "max-age=5"}, {"date", "yesterday"}}), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto p = plan(c.h, s);
        // Compared as optionals because a refusal and a lifetime of 0 are different results: the
        // latter is still a plan.
        EXPECT_EQ(p ? std::optional<std::uint64_t>(p->ttl) : std::nullopt, c.ttl) << c.h.value_at(0);
    }
    EXPECT_EQ(plan(headers({{"cache-control", "public"}}))->ttl, 0u);  // default settings
}

TEST(CachePlan, FlagsAndWindows) {
    // no-cache is accepted here thanks to Last-Modified, whose value does not have to be a valid
    // date.
    auto p = plan(headers(
        {{"cache-control", "no-cache, max-age=60, must-revalidate, stale-while-revalidate=9999999, stale-if-error=7"},
         {"last-modified", "x"}}));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->requires_revalidation);
    EXPECT_TRUE(p->must_revalidate);
    EXPECT_FALSE(p->proxy_revalidate);
    // Cut from 9,999,999 to 604,800 s, which is seven days; the 7 s below is under the cap and
    // stays as sent.
    EXPECT_EQ(p->stale_while_revalidate, 604'800u);
    EXPECT_EQ(p->stale_if_error, 7u);
    // s-maxage binds a shared cache like proxy-revalidate.
    EXPECT_TRUE(plan(headers({{"cache-control", "s-maxage=10"}}))->proxy_revalidate);
    EXPECT_FALSE(plan(headers({{"cache-control", "max-age=10"}}))->proxy_revalidate);
}

TEST(CachePlan, RefusedHeads) {
    cache::Settings s;
    // Each field counts as name plus value plus 32 bytes. "x" costs 1 + 32 and "cache-control:
    // max-age=5" costs 13 + 9 + 32, which leaves 32,681 bytes of value. One more byte is refused.
    std::string big(32768 - (1 + 32) - (13 + 9 + 32), 'x');  // fills the counted block to exactly 32768
    struct Case {
        http::Headers h;
        int status;
        bool stored;
    };
    // Nearly all cases carry the same valid max-age, so the added field or the status decides the
    // outcome. Date, Age and Content-Length are refused when repeated, even with equal values. The
    // content type is matched without regard to case, leading space or parameters. A declared
    // length of 1,048,576 bytes is the largest accepted.
    Case cases[] = {
        {headers({{"cache-control", "max-age=5"}}), 203, false},
        {headers({{"cache-control", "max-age=5"}, {"set-cookie", "a=b"}}), 200, false},
        {headers({{"cache-control", "max-age=5"}, {"content-range", "bytes 0-1/2"}}), 200, false},
        {headers({{"cache-control", "max-age=5"}, {"trailer", "x"}}), 200, false},
        {headers({{"cache-control", "max-age=5"}, {"date", date(0s)}, {"date", date(0s)}}), 200, false},
        {headers({{"cache-control", "max-age=5"}, {"age", "1"}, {"age", "1"}}), 200, false},
        {headers({{"cache-control", "max-age=5"}, {"content-length", "1"}, {"content-length", "1"}}), 200, false},
        {headers({{"cache-control", "max-age=5"}, {"content-type", " Text/Event-Stream; charset=utf-8"}}), 200, false},
        {headers({{"cache-control", "max-age=5"}, {"content-type", "application/grpc-web"}}), 200, false},
        {headers({{"cache-control", "max-age=5"}, {"content-type", "application/json"}}), 200, true},
        {headers({{"cache-control", "max-age=5"}, {"vary", "*"}}), 200, false},
        {headers({{"cache-control", "max-age=5"}, {"age", "x"}}), 200, false},
        {headers({{"cache-control", "max-age=5"}, {"content-length", "1048576"}}), 200, true},
        {headers({{"cache-control", "max-age=5"}, {"content-length", "1048577"}}), 200, false},
        {headers({{"cache-control", "max-age=5"}, {"x", big}}), 200, true},
        {headers({{"cache-control", "max-age=5"}, {"x", big + "y"}}), 200, false},
    };
    // The failure message names the last field, which is the one that sets the case apart.
    for (const auto& c : cases)
        EXPECT_EQ(plan(c.h, s, {}, c.status).has_value(), c.stored) << c.h.name_at(c.h.size() - 1);
}

TEST(CachePlan, CorrectedAge) {
    // The starting age is the larger of Age and the time since Date, plus the response delay:
    // max(100, 10) + 0.5 = 100.5 s.
    auto p = plan(headers({{"cache-control", "max-age=500"}, {"age", "100"}, {"date", date(10s)}}), {}, 500ms);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->age_at_store, (cache::Duration{100, 500'000'000}));
    // Date now outweighs Age: max(5, 10) + 0.5 = 10.5 s.
    p = plan(headers({{"cache-control", "max-age=500"}, {"age", "5"}, {"date", date(10s)}}), {}, 500ms);
    EXPECT_EQ(p->age_at_store, (cache::Duration{10, 500'000'000}));
    // Age is the largest 64-bit number, so adding the 1 s delay cannot fit. With a max-age the
    // head is refused; the no-cache head below is still planned, as it has a validator to be
    // checked with.
    EXPECT_FALSE(plan(headers({{"cache-control", "max-age=500"}, {"age", "18446744073709551615"}}), {}, 1s));
    EXPECT_TRUE(
        plan(headers({{"cache-control", "no-cache"}, {"etag", "\"e\""}, {"age", "18446744073709551615"}}), {}, 1s));
}

TEST(CachePlan, ResponseReasons) {
    struct Case {
        http::Headers h;
        int status;
        bool cookie_ignored;
        cache::Reason reason;
    };
    // The first two heads are identical: Vary on Cookie has its own reason only when cookies are
    // ignored, and otherwise falls through to the general one. That general reason also covers a
    // head with nothing else wrong. A malformed Cache-Control is told apart from a valid one that
    // forbids storing, and private counts as forbidding even when it names a field.
    Case cases[] = {
        {headers({{"vary", "Cookie"}}), 200, true, cache::Reason::response_vary_cookie},
        {headers({{"vary", "Cookie"}}), 200, false, cache::Reason::response_ttl_size_or_metadata},
        {headers({}), 404, false, cache::Reason::response_status},
        {headers({{"set-cookie", "a"}}), 200, false, cache::Reason::response_set_cookie},
        {headers({{"content-range", "a"}}), 200, false, cache::Reason::response_range},
        {headers({{"trailer", "a"}}), 200, false, cache::Reason::response_trailers},
        {headers({{"cache-control", "a,"}}), 200, false, cache::Reason::response_cache_control_invalid},
        {headers({{"cache-control", "private=\"set-cookie\""}}), 200, false, cache::Reason::response_cache_control},
        {headers({{"vary", "a,"}}), 200, false, cache::Reason::response_vary},
        // More names than a variant key takes is a Vary problem, not a lifetime one.
        {headers({{"vary",
                   [] {
                       std::string names;
                       for (int i = 0; i < 65; ++i) names += "x-" + std::to_string(i) + ",";
                       // Removes the trailing comma; the empty element after it would be refused
                       // by itself, and the limit on names would go untested.
                       names.pop_back();
                       return names;
                   }()}}),
         200, false, cache::Reason::response_vary},
        {headers({}), 200, false, cache::Reason::response_ttl_size_or_metadata},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cache::response_reason(static_cast<std::uint16_t>(c.status), c.h, c.cookie_ignored), c.reason);
}

TEST(CachePlan, RestrictAndWithoutVary) {
    cache::Plan a;
    a.ttl = 60;
    a.vary = {"accept-encoding"};
    a.planned_at = kMono;
    a.age_at_store = {10, 0};
    a.content_length = 5;
    cache::Plan b;
    b.ttl = 30;
    b.vary = {"accept-language", "accept-encoding"};
    b.must_revalidate = true;
    b.planned_at = kMono + 2s;
    b.age_at_store = {1, 0};
    // The result is the stricter of the two plans: the shorter lifetime, the sorted union of the
    // Vary names and a flag set if either sets it. The length known to a alone is dropped.
    const cache::Plan r = a.restrict(b);
    EXPECT_EQ(r.ttl, 30u);
    EXPECT_EQ(r.vary, (std::vector<std::string>{"accept-encoding", "accept-language"}));
    EXPECT_TRUE(r.must_revalidate);
    EXPECT_EQ(r.content_length, std::nullopt);
    // The later moment becomes the reference, so ages must be brought to it before they are
    // compared: 10 + 2 = 12 s against b's 1 s.
    EXPECT_EQ(r.planned_at, b.planned_at);
    EXPECT_EQ(r.age_at_store, (cache::Duration{12, 0}));  // a's 10 s carried 2 s forward
    // The name is matched without regard to case, and the other names stay.
    EXPECT_EQ(r.without_vary("Accept-Encoding").vary, std::vector<std::string>{"accept-language"});
}

// A coded body is stored varying on accept-encoding whatever the origin's Vary says.
TEST(CachePlan, CodedBodiesVaryOnAcceptEncoding) {
    using Vary = std::vector<std::string>;
    struct Case {
        http::Headers head;
        Vary origin_vary;
        Vary stored_vary;
    };
    // A coding other than identity adds accept-encoding in sorted position, without doubling it if
    // present. Each Content-Encoding field and list element counts, so identity ahead of gzip does
    // not hide it. A value with an invalid byte is treated as coded, while an empty one is not.
    const Case cases[] = {
        {headers({{"content-encoding", "gzip"}}), {}, {"accept-encoding"}},
        {headers({{"content-encoding", "BR"}}),
         {"accept-language", "origin"},
         {"accept-encoding", "accept-language", "origin"}},
        {headers({{"content-encoding", "identity, zstd"}}), {"cookie"}, {"accept-encoding", "cookie"}},
        {headers({{"content-encoding", "identity"}, {"content-encoding", "gzip"}}), {}, {"accept-encoding"}},
        {headers({{"content-encoding", "gzip"}}), {"accept-encoding"}, {"accept-encoding"}},
        {headers({{"content-encoding", "gz\xffip"}}), {}, {"accept-encoding"}},
        {headers({{"content-encoding", "Identity"}}), {}, {}},
        {headers({{"content-encoding", ""}}), {"cookie"}, {"cookie"}},
        {headers({{"content-type", "text/plain"}}), {}, {}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        cache::Plan p;
        p.vary = c.origin_vary;
        p.ttl = 60;
        const cache::Plan stored = p.for_stored_head(c.head);
        EXPECT_EQ(stored.vary, c.stored_vary) << "case " << i;
        // Fitting the plan to the stored head must leave the lifetime alone.
        EXPECT_EQ(stored.ttl, 60u);
    }
}

}  // namespace
