#include <gtest/gtest.h>

#include "cache/annotate.h"
#include "test_headers.h"

namespace {

using cache_test::headers;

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
    auto h = headers({{"x-cache-status", "origin"}, {"cache-status", "origin"}});
    cache::annotate_reason(all, h, "HIT", 3, 120, "cache_hit");
    cache::annotate_transformed(all, h, true);
    cache::annotate_resident_age(all, h, 7);
    EXPECT_EQ(h.get("x-cache"), "HIT");
    EXPECT_EQ(h.get("x-cache-hits"), "3");
    EXPECT_EQ(h.get("x-cache-reason"), "cache_hit");
    EXPECT_EQ(h.get("cache-status"), "ZelGate; hit; ttl=120; detail=\"cache_hit\"; transformed");
    EXPECT_EQ(h.get("x-cache-resident-age"), "7");
    EXPECT_FALSE(h.contains("x-cache-status"));
    EXPECT_EQ(h.count("cache-status"), 1u);

    auto off = all;
    off.enabled = false;
    auto g = headers({{"x-cache", "x"},
                      {"x-cache-hits", "1"},
                      {"cache-status", "c"},
                      {"x-cache-reason", "r"},
                      {"x-cache-resident-age", "1"},
                      {"x-cache-status", "s"}});
    cache::annotate_reason(off, g, "HIT", 1, 1, "cache_hit");
    cache::annotate_resident_age(off, g, 1);
    EXPECT_TRUE(g.empty());

    auto status_only = headers({{"cache-status", "origin"}});
    cache::annotate_reason(exposing(true, false, false, false), status_only, "MISS", 0, 0, "cache_miss");
    EXPECT_EQ(status_only.get("x-cache"), "MISS");
    EXPECT_EQ(status_only.get("x-cache-reason"), "cache_miss");
    EXPECT_FALSE(status_only.contains("cache-status"));

    auto bypass = headers({});
    cache::annotate_reason(all, bypass, "BYPASS", 0, 0, "basic_auth");
    EXPECT_EQ(bypass.get("cache-status"), "ZelGate; fwd=bypass; detail=\"basic_auth\"");

    auto only_if_cached = headers({});
    cache::annotate(all, only_if_cached, "MISS", 0, 0);
    EXPECT_EQ(only_if_cached.get("cache-status"), "ZelGate; fwd=uri-miss");
    EXPECT_EQ(only_if_cached.get("x-cache-hits"), "0");
    EXPECT_FALSE(only_if_cached.contains("x-cache-reason"));

    auto marked = headers({{"cache-status", "ZelGate; hit; TRANSFORMED "}});
    cache::annotate_transformed(all, marked, true);
    EXPECT_EQ(marked.get("cache-status"), "ZelGate; hit; TRANSFORMED ");
}

}  // namespace
