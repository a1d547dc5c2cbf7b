#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "json/write.h"

namespace {

using cache_test::CacheFixture;
using cache_test::Object;

using Statistics = CacheFixture;

TEST_F(Statistics, PrometheusTextOfAFreshCache) {
    const std::string expected =
        "# HELP zel_gate_cache_hits_total Requests answered from the cache.\n"
        "# TYPE zel_gate_cache_hits_total counter\nzel_gate_cache_hits_total 0\n"
        "# HELP zel_gate_cache_misses_total Cacheable requests that found no usable stored response and went to the "
        "origin.\n"
        "# TYPE zel_gate_cache_misses_total counter\nzel_gate_cache_misses_total 0\n"
        "# HELP zel_gate_cache_bypasses_total Requests that did not use the cache (method, policy, credentials or "
        "settings).\n"
        "# TYPE zel_gate_cache_bypasses_total counter\nzel_gate_cache_bypasses_total 0\n"
        "# HELP zel_gate_cache_stored_total Responses stored in the cache.\n"
        "# TYPE zel_gate_cache_stored_total counter\nzel_gate_cache_stored_total 0\n"
        "# HELP zel_gate_cache_evictions_total Stored responses removed from memory to make room.\n"
        "# TYPE zel_gate_cache_evictions_total counter\nzel_gate_cache_evictions_total 0\n"
        "# HELP zel_gate_cache_expired_total Stored responses removed from memory after their lifetime ended.\n"
        "# TYPE zel_gate_cache_expired_total counter\nzel_gate_cache_expired_total 0\n"
        "# HELP zel_gate_cache_rejected_fills_total Storing of origin responses given up: too large, incomplete or no "
        "free fill slot.\n"
        "# TYPE zel_gate_cache_rejected_fills_total counter\nzel_gate_cache_rejected_fills_total 0\n"
        "# HELP zel_gate_cache_purges_total Purge, invalidation and ban requests carried out.\n"
        "# TYPE zel_gate_cache_purges_total counter\nzel_gate_cache_purges_total 0\n"
        "# HELP zel_gate_cache_purge_entries_total Stored responses removed by purges and invalidations.\n"
        "# TYPE zel_gate_cache_purge_entries_total counter\nzel_gate_cache_purge_entries_total 0\n"
        "# HELP zel_gate_cache_collapsed_fills_total Requests that waited for another request's origin fetch of the "
        "same object.\n"
        "# TYPE zel_gate_cache_collapsed_fills_total counter\nzel_gate_cache_collapsed_fills_total 0\n"
        "# HELP zel_gate_cache_collapse_timeouts_total Waiting requests that gave up on another request's origin fetch "
        "and went to the origin.\n"
        "# TYPE zel_gate_cache_collapse_timeouts_total counter\nzel_gate_cache_collapse_timeouts_total 0\n"
        "# HELP zel_gate_cache_collapse_waiters Requests now waiting for another request's origin fetch.\n"
        "# TYPE zel_gate_cache_collapse_waiters gauge\nzel_gate_cache_collapse_waiters 0\n"
        "# HELP zel_gate_cache_bans_created_total Ban rules created.\n"
        "# TYPE zel_gate_cache_bans_created_total counter\nzel_gate_cache_bans_created_total 0\n"
        "# HELP zel_gate_cache_bans_removed_total Ban rules removed.\n"
        "# TYPE zel_gate_cache_bans_removed_total counter\nzel_gate_cache_bans_removed_total 0\n"
        "# HELP zel_gate_cache_ban_matches_total Lookups that found a stored response covered by a ban rule.\n"
        "# TYPE zel_gate_cache_ban_matches_total counter\nzel_gate_cache_ban_matches_total 0\n"
        "# HELP zel_gate_cache_active_bans Ban rules in force.\n"
        "# TYPE zel_gate_cache_active_bans gauge\nzel_gate_cache_active_bans 0\n"
        "# HELP zel_gate_cache_proactive_scheduled_total Refreshes of popular objects scheduled before they expire.\n"
        "# TYPE zel_gate_cache_proactive_scheduled_total counter\nzel_gate_cache_proactive_scheduled_total 0\n"
        "# HELP zel_gate_cache_proactive_started_total Refreshes of popular objects started before they expire.\n"
        "# TYPE zel_gate_cache_proactive_started_total counter\nzel_gate_cache_proactive_started_total 0\n"
        "# HELP zel_gate_cache_proactive_skipped_total Scheduled refreshes of popular objects that were skipped.\n"
        "# TYPE zel_gate_cache_proactive_skipped_total counter\nzel_gate_cache_proactive_skipped_total 0\n"
        "# HELP zel_gate_cache_proactive_inflight Refreshes of popular objects now running.\n"
        "# TYPE zel_gate_cache_proactive_inflight gauge\nzel_gate_cache_proactive_inflight 0\n"
        "# HELP zel_gate_cache_entries Responses stored in memory.\n"
        "# TYPE zel_gate_cache_entries gauge\nzel_gate_cache_entries 0\n"
        "# HELP zel_gate_cache_resident_bytes Bytes of responses stored in memory.\n"
        "# TYPE zel_gate_cache_resident_bytes gauge\nzel_gate_cache_resident_bytes 0\n"
        "# HELP zel_gate_cache_cold_entries Responses stored in the disk tier.\n"
        "# TYPE zel_gate_cache_cold_entries gauge\nzel_gate_cache_cold_entries 0\n"
        "# HELP zel_gate_cache_cold_bytes Bytes of responses stored in the disk tier.\n"
        "# TYPE zel_gate_cache_cold_bytes gauge\nzel_gate_cache_cold_bytes 0\n"
        "# HELP zel_gate_cache_cold_hits_total Requests answered from the disk tier.\n"
        "# TYPE zel_gate_cache_cold_hits_total counter\nzel_gate_cache_cold_hits_total 0\n"
        "# HELP zel_gate_cache_cold_promotions_total Responses read from the disk tier back into memory.\n"
        "# TYPE zel_gate_cache_cold_promotions_total counter\nzel_gate_cache_cold_promotions_total 0\n"
        "# HELP zel_gate_cache_hot_demotions_total Responses moved from memory to the disk tier.\n"
        "# TYPE zel_gate_cache_hot_demotions_total counter\nzel_gate_cache_hot_demotions_total 0\n"
        "# HELP zel_gate_cache_cold_evictions_total Responses removed from the disk tier to make room.\n"
        "# TYPE zel_gate_cache_cold_evictions_total counter\nzel_gate_cache_cold_evictions_total 0\n"
        "# HELP zel_gate_cache_cold_errors_total Failed reads and writes of the disk tier.\n"
        "# TYPE zel_gate_cache_cold_errors_total counter\nzel_gate_cache_cold_errors_total 0\n"
        "# HELP zel_gate_cache_cold_queue_dropped_total Disk-tier writes dropped because the write queue was full.\n"
        "# TYPE zel_gate_cache_cold_queue_dropped_total counter\nzel_gate_cache_cold_queue_dropped_total 0\n"
        "# HELP zel_gate_cache_fills_active Origin fetches now being stored.\n"
        "# TYPE zel_gate_cache_fills_active gauge\nzel_gate_cache_fills_active 0\n"
        "# HELP zel_gate_cache_fill_bytes_active Bytes held by origin fetches now being stored.\n"
        "# TYPE zel_gate_cache_fill_bytes_active gauge\nzel_gate_cache_fill_bytes_active 0\n"
        "# HELP zel_gate_cache_cold_queue_items Responses waiting in the disk-tier write queue.\n"
        "# TYPE zel_gate_cache_cold_queue_items gauge\nzel_gate_cache_cold_queue_items 0\n"
        "# HELP zel_gate_cache_cold_queue_bytes Bytes waiting in the disk-tier write queue.\n"
        "# TYPE zel_gate_cache_cold_queue_bytes gauge\nzel_gate_cache_cold_queue_bytes 0\n"
        "# HELP zel_gate_cache_cold_write_bytes_active Bytes of disk-tier writes now running.\n"
        "# TYPE zel_gate_cache_cold_write_bytes_active gauge\nzel_gate_cache_cold_write_bytes_active 0\n"
        "# HELP zel_gate_cache_cold_read_bytes_active Bytes of disk-tier reads now running.\n"
        "# TYPE zel_gate_cache_cold_read_bytes_active gauge\nzel_gate_cache_cold_read_bytes_active 0\n"
        "# HELP zel_gate_cache_transient_bytes Bytes held outside the stores: fills, queued, running disk writes and "
        "reads.\n"
        "# TYPE zel_gate_cache_transient_bytes gauge\nzel_gate_cache_transient_bytes 0\n"
        "# HELP zel_gate_cache_hit_ratio Share of hits among hits and misses, 0..1.\n"
        "# TYPE zel_gate_cache_hit_ratio gauge\nzel_gate_cache_hit_ratio 0\n";
    EXPECT_EQ(cache::prometheus_text(cache->view()), expected);
    EXPECT_EQ(cache->view(), cache::Stats{});
}

TEST_F(Statistics, RatiosAndSaturation) {
    cache->counters().hits.add(3);
    cache->counters().misses.add(1);
    cache->counters().bypasses.add(100);
    cache->counters().fill_bytes_active.add(UINT64_MAX - 1);
    cache->counters().cold_read_bytes_active.add(5);
    const auto s = cache->view();
    EXPECT_EQ(s.hit_ratio, 0.75);
    EXPECT_EQ(s.transient_bytes, UINT64_MAX);
    EXPECT_NE(cache::prometheus_text(s).find("\nzel_gate_cache_hit_ratio 0.75\n"), std::string::npos);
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
    auto d = cache->dashboard(std::nullopt, 0, 0);
    EXPECT_EQ(d.limit, 1u);
    ASSERT_EQ(d.objects.size(), 1u);
    EXPECT_EQ(d.objects[0].target, "/c");  // most recently used first
    EXPECT_EQ(d.matching_objects, 3u);
    ASSERT_EQ(d.domains.size(), 3u);
    EXPECT_EQ(d.domains[0].vhost, "one");
    EXPECT_EQ(d.domains[0].hot_entries, 2u);
    EXPECT_EQ(d.domains[1].vhost, "three");
    EXPECT_EQ(d.domains[1].misses, 1u);
    EXPECT_EQ(d.domains[2].hot_entries, 1u);  // the stale object is left out
    EXPECT_EQ(cache->dashboard(std::nullopt, 5, 500).limit, 200u);
    EXPECT_TRUE(cache->dashboard(std::nullopt, 5, 500).objects.empty());
    const auto one = cache->dashboard("one", 0, 10);
    EXPECT_EQ(one.matching_objects, 2u);
    EXPECT_EQ(one.domains.size(), 1u);
    const auto sv = cache->scope_view("two");
    EXPECT_EQ(sv.entries, 2u);
}

}  // namespace
