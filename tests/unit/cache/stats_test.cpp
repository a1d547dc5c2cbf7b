/*
 * Checks the figures a cache reports about itself: raw counters, the values derived from them, and
 * the dashboard's rows, limits and scope filter. Tests either bump counters directly or store
 * objects through the shared fixture, then compare what view(), dashboard() and scope_view()
 * return.
 */
#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "json/write.h"

namespace {

using cache_test::CacheFixture;
using cache_test::Object;

using Statistics = CacheFixture;

TEST_F(Statistics, AFreshCacheCountsNothing) { EXPECT_EQ(cache->view(), cache::Stats{}); }

TEST_F(Statistics, RatiosAndSaturation) {
    cache->counters().hits.add(3);
    cache->counters().misses.add(1);
    cache->counters().bypasses.add(100);
    // The two active byte counts exceed 64 bits: UINT64_MAX - 1 plus 5 would wrap to 3, so the
    // total must stop at UINT64_MAX.
    cache->counters().fill_bytes_active.add(UINT64_MAX - 1);
    cache->counters().cold_read_bytes_active.add(5);
    const auto s = cache->view();
    // 3 hits out of 3 + 1 lookups; the 100 bypasses stay out of the ratio.
    EXPECT_EQ(s.hit_ratio, 0.75);
    EXPECT_EQ(s.transient_bytes, UINT64_MAX);
    const std::string json = json::to_compact(s);
    EXPECT_TRUE(json.starts_with("{\"hits\":3,\"misses\":1,\"bypasses\":100,\"stored\":0,"));
    EXPECT_TRUE(json.ends_with("\"transient_bytes\":18446744073709551615,\"hit_ratio\":0.75}"));
}

TEST_F(Statistics, DashboardRowsPagesAndScopes) {
    Object stale;
    stale.ttl = 0;
    ASSERT_TRUE(store(ticket("/a", {}, "one")));
    ASSERT_TRUE(store(ticket("/b", {}, "one")));
    ASSERT_TRUE(store(ticket("/c", {}, "two")));
    ASSERT_TRUE(store(ticket("/d", {}, "two"), stale));
    cache->record("three", "quiet.org", cache::Reason::cache_miss);
    // A limit of 0 is raised to 1, and below 500 is cut to 200.
    auto d = cache->dashboard(std::nullopt, 0, 0);
    EXPECT_EQ(d.limit, 1u);
    ASSERT_EQ(d.objects.size(), 1u);
    EXPECT_EQ(d.objects[0].target, "/c");  // most recently used first
    EXPECT_EQ(d.matching_objects, 3u);
    ASSERT_EQ(d.domains.size(), 3u);
    EXPECT_EQ(d.domains[0].vhost, "one");
    EXPECT_EQ(d.domains[0].hot_entries, 2u);
    // A scope with a recorded miss gets a row even though it stores nothing.
    EXPECT_EQ(d.domains[1].vhost, "three");
    EXPECT_EQ(d.domains[1].misses, 1u);
    EXPECT_EQ(d.domains[2].hot_entries, 1u);  // the stale object is left out
    EXPECT_EQ(cache->dashboard(std::nullopt, 5, 500).limit, 200u);
    EXPECT_TRUE(cache->dashboard(std::nullopt, 5, 500).objects.empty());
    const auto one = cache->dashboard("one", 0, 10);
    EXPECT_EQ(one.matching_objects, 2u);
    EXPECT_EQ(one.domains.size(), 1u);
    // Unlike hot_entries above, this count includes the stale object.
    const auto sv = cache->scope_view("two");
    EXPECT_EQ(sv.entries, 2u);
}

}  // namespace
