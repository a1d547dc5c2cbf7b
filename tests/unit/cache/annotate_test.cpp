/*
 * Tests the response headers that tell a client how the cache handled its request, and the name
 * tables behind them. The annotate functions first clear what the origin sent under those names,
 * then write the ones the settings expose. Decision and reason are separate inputs: the decision
 * selects the wording of cache-status, while the reason adds its token as a detail. The table of
 * reasons ties each one to its token and decision, and the lookups turn text back into values.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "cache/annotate.h"
#include "test_headers.h"

namespace {

using cache_test::headers;

// The enabled flag keeps its default here; the test of disabled caching clears it separately.
cache::Settings exposing(bool status, bool hits, bool cache_status, bool resident) {
    cache::Settings s;
    s.expose_status = status;
    s.expose_hits = hits;
    s.expose_cache_status = cache_status;
    s.expose_resident_age = resident;
    return s;
}

TEST(CacheAnnotate, Headers) {
    const auto all = exposing(true, true, true, true);
    // The origin's own values use the same names, so they must be replaced and not joined:
    // cache-status ends with a count of one, and x-cache-status disappears.
    auto h = headers({{"x-cache-status", "origin"}, {"cache-status", "origin"}});
    cache::annotate_reason(all, h, cache::Decision::hit, 3, 120, cache::Reason::cache_hit);
    // This extends the cache-status value that annotate_reason has just written, so it has to come
    // second.
    cache::annotate_transformed(all, h, true);
    cache::annotate_resident_age(all, h, 7);
    EXPECT_EQ(h.get("x-cache"), "HIT");
    EXPECT_EQ(h.get("x-cache-hits"), "3");
    EXPECT_EQ(h.get("x-cache-reason"), "cache_hit");
    EXPECT_EQ(h.get("cache-status"), "ZelGate; hit; ttl=120; detail=\"cache_hit\"; transformed");
    EXPECT_EQ(h.get("x-cache-resident-age"), "7");
    EXPECT_FALSE(h.contains("x-cache-status"));
    EXPECT_EQ(h.count("cache-status"), 1u);

    // Every expose flag stays on, so the empty result comes from enabled alone. Switched off, the
    // functions still remove all six names, and nothing from the origin passes for the gate's own
    // statement.
    auto off = all;
    off.enabled = false;
    auto g = headers({{"x-cache", "x"},
                      {"x-cache-hits", "1"},
                      {"cache-status", "c"},
                      {"x-cache-reason", "r"},
                      {"x-cache-resident-age", "1"},
                      {"x-cache-status", "s"}});
    cache::annotate_reason(off, g, cache::Decision::hit, 1, 1, cache::Reason::cache_hit);
    cache::annotate_resident_age(off, g, 1);
    EXPECT_TRUE(g.empty());

    // With only the status flag set, the reason is shown beside x-cache, while the origin's
    // cache-status is removed without a replacement.
    auto status_only = headers({{"cache-status", "origin"}});
    cache::annotate_reason(exposing(true, false, false, false), status_only, cache::Decision::miss, 0, 0,
                           cache::Reason::cache_miss);
    EXPECT_EQ(status_only.get("x-cache"), "MISS");
    EXPECT_EQ(status_only.get("x-cache-reason"), "cache_miss");
    EXPECT_FALSE(status_only.contains("cache-status"));

    auto bypass = headers({});
    // The ttl appears only for a hit; a bypass carries just the forward reason and the detail.
    cache::annotate_reason(all, bypass, cache::Decision::bypass, 0, 0, cache::Reason::basic_auth);
    EXPECT_EQ(bypass.get("cache-status"), "ZelGate; fwd=bypass; detail=\"basic_auth\"");

    auto only_if_cached = headers({});
    // Without a reason there is neither a detail nor x-cache-reason. A hit count of zero is still
    // written out and not left off.
    cache::annotate(all, only_if_cached, cache::Decision::miss, 0, 0);
    EXPECT_EQ(only_if_cached.get("cache-status"), "ZelGate; fwd=uri-miss");
    EXPECT_EQ(only_if_cached.get("x-cache-hits"), "0");
    EXPECT_FALSE(only_if_cached.contains("x-cache-reason"));

    // The marker is already there in capitals and with a trailing space. It must be recognised all
    // the same and the value left exactly as it is, with no second marker.
    auto marked = headers({{"cache-status", "ZelGate; hit; TRANSFORMED "}});
    cache::annotate_transformed(all, marked, true);
    EXPECT_EQ(marked.get("cache-status"), "ZelGate; hit; TRANSFORMED ");
}

// Every reason's token (what headers, logs and the dashboard show) and the decision it is tallied
// under, and the status headers of a request recorded with it.
TEST(CacheReasons, TokenDecisionAndHeaders) {
    using cache::Reason;
    // The decision is held as text, so one column checks both decision_of and the name that
    // x-cache shows.
    struct Case {
        Reason reason;
        const char* token;
        const char* decision;
    };
    // Tokens are not unique. response_cookie_unshared shows as request_cookie but is tallied as a
    // MISS, while request_cookie itself is a BYPASS, so a token alone does not give the decision.
    const Case cases[] = {
        {Reason::admin_control_plane, "admin_control_plane", "BYPASS"},
        {Reason::basic_auth, "basic_auth", "BYPASS"},
        {Reason::tinyauth, "tinyauth", "BYPASS"},
        {Reason::sticky_cookie, "sticky_cookie", "BYPASS"},
        {Reason::cache_disabled, "cache_disabled", "BYPASS"},
        {Reason::route_disabled, "route_disabled", "BYPASS"},
        {Reason::request_upgrade, "request_upgrade", "BYPASS"},
        {Reason::request_method, "request_method", "BYPASS"},
        {Reason::request_body, "request_body", "BYPASS"},
        {Reason::request_range_unsupported, "request_range_unsupported", "BYPASS"},
        {Reason::request_precondition, "request_precondition", "BYPASS"},
        {Reason::query_excluded, "query_excluded", "BYPASS"},
        {Reason::path_excluded, "path_excluded", "BYPASS"},
        {Reason::request_authorization, "request_authorization", "BYPASS"},
        {Reason::request_cookie, "request_cookie", "BYPASS"},
        {Reason::request_cache_control_invalid, "request_cache_control_invalid", "BYPASS"},
        {Reason::request_no_store, "request_no_store", "BYPASS"},
        {Reason::configuration_changed, "configuration_changed", "BYPASS"},
        {Reason::request_no_cache, "request_no_cache", "MISS"},
        {Reason::request_max_age, "request_max_age", "MISS"},
        {Reason::request_pragma_no_cache, "request_pragma_no_cache", "MISS"},
        {Reason::request_min_fresh, "request_min_fresh", "MISS"},
        {Reason::response_cookie_unshared, "request_cookie", "MISS"},
        {Reason::response_vary_cookie, "response_vary_cookie", "MISS"},
        {Reason::response_status, "response_status", "MISS"},
        {Reason::response_set_cookie, "response_set_cookie", "MISS"},
        {Reason::response_range, "response_range", "MISS"},
        {Reason::response_trailers, "response_trailers", "MISS"},
        {Reason::response_cache_control_invalid, "response_cache_control_invalid", "MISS"},
        {Reason::response_cache_control, "response_cache_control", "MISS"},
        {Reason::response_vary, "response_vary", "MISS"},
        {Reason::response_ttl_size_or_metadata, "response_ttl_size_or_metadata", "MISS"},
        {Reason::response_headers_policy, "response_headers_policy", "MISS"},
        {Reason::cache_miss, "cache_miss", "MISS"},
        {Reason::cache_hit, "cache_hit", "HIT"},
        {Reason::cache_conditional_hit, "cache_conditional_hit", "HIT"},
        {Reason::cache_range_hit, "cache_range_hit", "HIT"},
        {Reason::cache_stale_while_revalidate, "cache_stale_while_revalidate", "HIT"},
        {Reason::cache_max_stale, "cache_max_stale", "HIT"},
        {Reason::cache_collapsed_hit, "cache_collapsed_hit", "HIT"},
        {Reason::cache_collapsed_conditional_hit, "cache_collapsed_conditional_hit", "HIT"},
        {Reason::cache_collapse_timeout_stale, "cache_collapse_timeout_stale", "HIT"},
        {Reason::cache_stale_if_error, "cache_stale_if_error", "HIT"},
        {Reason::cache_revalidated, "cache_revalidated", "HIT"},
        {Reason::cache_revalidated_uncached, "cache_revalidated_uncached", "HIT"},
        {Reason::cache_proactive_refreshed, "cache_proactive_refreshed", "HIT"},
        {Reason::cache_stale_while_revalidate_refreshed, "cache_stale_while_revalidate_refreshed", "HIT"},
        {Reason::cache_collapse_timeout_origin, "cache_collapse_timeout_origin", "MISS"},
        {Reason::cache_collapse_variant_limit, "cache_collapse_variant_limit", "MISS"},
        {Reason::object_too_large, "object_too_large", "MISS"},
        {Reason::fill_incomplete, "fill_incomplete", "MISS"},
        {Reason::transform_length_mismatch, "transform_length_mismatch", "MISS"},
        {Reason::transform_error, "transform_error", "MISS"},
        {Reason::not_proxy_response, "not_proxy_response", "BYPASS"},
    };
    // Builds the expected start of cache-status from the decision text. The 42 must match the ttl
    // passed to annotate_reason below, and it shows up only for hits.
    const auto status_of = [](std::string_view decision) -> std::string {
        if (decision == "HIT") return "ZelGate; hit; ttl=42";
        if (decision == "MISS") return "ZelGate; fwd=uri-miss";
        return "ZelGate; fwd=bypass";
    };
    // One flag per reason, set through index_of as the rows run. The loop at the end then fails
    // for a reason that has no row, so a new reason cannot go untested.
    std::array<bool, cache::kReasons> seen{};
    const auto all = exposing(true, true, true, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        seen[cache::index_of(c.reason)] = true;
        EXPECT_EQ(cache::name(c.reason), c.token);
        EXPECT_EQ(cache::name(cache::decision_of(c.reason)), c.decision);
        auto h = headers({});
        cache::annotate_reason(all, h, cache::decision_of(c.reason), 5, 42, c.reason);
        EXPECT_EQ(h.get("x-cache"), c.decision);
        EXPECT_EQ(h.get("x-cache-reason"), c.token);
        // For cache_hit this gives: ZelGate; hit; ttl=42; detail="cache_hit". For cache_miss the
        // ttl is dropped: ZelGate; fwd=uri-miss; detail="cache_miss".
        EXPECT_EQ(h.get("cache-status"), status_of(c.decision) + "; detail=\"" + c.token + "\"");
    }
    for (std::size_t i = 0; i < cache::kReasons; ++i) EXPECT_TRUE(seen[i]) << "no case for " << cache::name(Reason(i));
}

// The headers follow the decision given, not the words of the reason: a request without a
// ticket is a bypass even when its reason reads like a hit or a miss.
TEST(CacheReasons, HeadersFollowTheDecisionNotTheReasonText) {
    struct Case {
        cache::Decision decision;
        cache::Reason reason;
        const char* x_cache;
        const char* cache_status;
    };
    // Each row pairs a decision with a reason tallied under a different one. Code that derived the
    // headers from the reason would fail: the third row must read as a hit with ttl=7 although its
    // detail says cache_miss.
    const Case cases[] = {
        {cache::Decision::bypass, cache::Reason::cache_hit, "BYPASS", "ZelGate; fwd=bypass; detail=\"cache_hit\""},
        {cache::Decision::bypass, cache::Reason::request_no_cache, "BYPASS",
         "ZelGate; fwd=bypass; detail=\"request_no_cache\""},
        {cache::Decision::hit, cache::Reason::cache_miss, "HIT", "ZelGate; hit; ttl=7; detail=\"cache_miss\""},
        {cache::Decision::miss, cache::Reason::not_proxy_response, "MISS",
         "ZelGate; fwd=uri-miss; detail=\"not_proxy_response\""},
    };
    const auto all = exposing(true, false, true, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cache_status);
        auto h = headers({});
        cache::annotate_reason(all, h, c.decision, 0, 7, c.reason);
        EXPECT_EQ(h.get("x-cache"), c.x_cache);
        EXPECT_EQ(h.get("cache-status"), c.cache_status);
    }
}

TEST(CacheReasons, Lookups) {
    EXPECT_EQ(cache::decision_named("HIT"), cache::Decision::hit);
    EXPECT_EQ(cache::decision_named("MISS"), cache::Decision::miss);
    EXPECT_EQ(cache::decision_named("BYPASS"), cache::Decision::bypass);
    // The match is exact: other letter case, a trailing space and the empty string give nothing.
    // cache_hit is a reason's token and not a decision, so it is refused as well.
    for (const char* bad : {"hit", "Miss", "-", "", "BYPASS ", "cache_hit"}) {
        EXPECT_EQ(cache::decision_named(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(cache::reason_named("cache_revalidated"), cache::Reason::cache_revalidated);
    // The shared name reads back as the request policy's reason.
    EXPECT_EQ(cache::reason_named("request_cookie"), cache::Reason::request_cookie);
    // Decision names are not reasons, and a trailing space spoils an otherwise known token.
    EXPECT_EQ(cache::reason_named("HIT"), std::nullopt);
    EXPECT_EQ(cache::reason_named("cache_hit "), std::nullopt);
}

}  // namespace
