/*
 * Exercises a live cache around objects past their lifetime. Snapshots, built by hand or taken
 * from a stored object, are offered for stale answers after an error or published again with the
 * headers of a 304. Admissions for background and scheduled refreshes are held and released to
 * show that one key gets one at a time. The last test indexes cold records and removes some of
 * them with a ban. Hits and counters live in the cache, so the order of calls within a test
 * decides the expected numbers.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cache_fixture.h"

namespace {

using cache_test::body_of;
using cache_test::CacheFixture;
using cache_test::headers;
using cache_test::Object;

using Revalidating = CacheFixture;

// The stored Age of 1 deliberately differs from the age field, so a served header shows which of
// the two was used.
cache::Revalidation stale_snapshot(std::uint64_t age, std::uint64_t ttl, std::uint64_t window) {
    cache::Revalidation r;
    r.headers = std::make_shared<const http::Headers>(headers({{"etag", "\"a\""}, {"age", "1"}}));
    r.body = std::make_shared<const std::string>("stale body");
    r.age = age;
    r.ttl = ttl;
    r.stale_if_error = window;
    return r;
}

// Staleness is age minus ttl and may equal the window but not exceed it. A window of 0 gives no
// stale answer here.
TEST_F(Revalidating, StaleIfErrorWindowsAndFlags) {
    EXPECT_FALSE(cache->stale_if_error_hit(stale_snapshot(20, 10, 5)));  // 10 s stale, window 5
    EXPECT_FALSE(cache->stale_if_error_hit(stale_snapshot(5, 10, 60)));   // still fresh
    EXPECT_FALSE(cache->stale_if_error_hit(stale_snapshot(20, 10, 0)));
    // Age, ttl and window are the same as in the accepted case below, so the flag alone causes the
    // refusal.
    auto must = stale_snapshot(20, 10, 10);
    must.must_revalidate = true;
    EXPECT_FALSE(cache->stale_if_error_hit(must));
    // A stored no-cache response is never served without revalidation.
    auto no_cache = stale_snapshot(20, 10, 10);
    no_cache.requires_revalidation = true;
    EXPECT_FALSE(cache->stale_if_error_hit(no_cache));
    auto hit = cache->stale_if_error_hit(stale_snapshot(20, 10, 10));  // staleness equal to the window
    ASSERT_TRUE(hit);
    EXPECT_TRUE(hit->stale);
    // Age is past the ttl, so the remaining time must stop at 0; unsigned subtraction would wrap
    // to a huge number.
    EXPECT_EQ(hit->ttl_remaining, 0u);
    EXPECT_EQ(hit->response.headers.get("age"), "20");
    EXPECT_EQ(hit->response.headers.get("warning"), "110 ZelGate \"Response is stale\"");
    EXPECT_EQ(body_of(*hit), "stale body");
    // Only the answer that was served counts as a hit; the refusals before it add nothing.
    EXPECT_EQ(cache->counters().hits.load(), 1u);
}

TEST_F(Revalidating, StaleIfErrorCountsTheStoredObjectsHit) {
    Object o;
    o.ttl = 1;
    o.stale_if_error = 100;
    // Stored with an age of 50 and a ttl of 1, the object is 49 seconds stale at once, inside its
    // window of 100, so the test need not wait.
    o.age = cache::Duration{50, 0};
    const auto t = ticket("/s");
    ASSERT_TRUE(store(t, o));
    auto snap = cache->revalidation(t);
    ASSERT_TRUE(snap);
    EXPECT_FALSE(snap->fresh);
    ASSERT_TRUE(cache->stale_if_error_hit(*snap));
    // The stale answer was built from the snapshot, yet the hit must be recorded on the stored
    // object. A new snapshot is taken because the earlier one was made before the hit.
    EXPECT_EQ(cache->revalidation(t)->hits, 1u);
}

// The object would be 30 - 1 = 29 seconds stale, well inside 600. The refusal comes from the
// proxy_revalidate flag that the plan derives from s-maxage.
TEST_F(Revalidating, SMaxAgeResponsesGetNoStaleAnswer) {
    Object o;
    o.head = headers({{"cache-control", "s-maxage=1, stale-if-error=600"}});
    const auto p = cache::plan(200, o.head, settings, {});
    ASSERT_TRUE(p);
    auto r = stale_snapshot(30, p->ttl, p->stale_if_error);
    r.proxy_revalidate = p->proxy_revalidate;
    EXPECT_FALSE(cache->stale_if_error_hit(r));
}

// The sequence matters: store, take a snapshot, merge the 304 into it, then publish under the same
// ticket. A ttl of 0 makes the object need this at once.
TEST_F(Revalidating, PublishingA304) {
    Object o;
    o.ttl = 0;
    o.head = headers({{"cache-control", "max-age=0"}, {"etag", "\"t\""}, {"content-length", "5"}});
    const auto t = ticket("/r");
    ASSERT_TRUE(store(t, o));
    auto snap = cache->revalidation(t);
    ASSERT_TRUE(snap);
    const auto not_modified = headers({{"cache-control", "max-age=60"}, {"etag", "\"t\""}});
    auto merged = snap->merge_validation_headers(not_modified);
    // Both header sets are passed: the merged ones that will be served and the bare 304.
    auto hit = cache->publish_revalidated(t, *snap, merged, not_modified, settings, std::chrono::milliseconds(5));
    ASSERT_TRUE(hit);
    // Publishing itself counts as the first hit, and the lookup further down is the second, so the
    // count carries on with the renewed object.
    EXPECT_EQ(hit->hits, 1u);
    // Whole seconds left: a second boundary may pass between publishing and reading.
    EXPECT_GE(hit->ttl_remaining, 59u);
    EXPECT_LE(hit->ttl_remaining, 60u);
    EXPECT_EQ(body_of(*hit), "hello");
    EXPECT_EQ(hit->response.headers.get("cache-control"), "max-age=60");
    // A new ticket for the same target must find the renewed object.
    auto fresh = cache->get_hot(ticket("/r"), true);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->hits, 2u);
}

TEST_F(Revalidating, PublishingANoStore304StoresNothing) {
    Object o;
    o.ttl = 0;
    const auto t = ticket("/n");
    ASSERT_TRUE(store(t, o));
    auto snap = cache->revalidation(t);
    ASSERT_TRUE(snap);
    // The object was stored without trouble, so it is the no-store in the 304 that leaves the
    // caller without a hit.
    const auto not_modified = headers({{"cache-control", "no-store"}});
    EXPECT_FALSE(
        cache->publish_revalidated(t, *snap, snap->merge_validation_headers(not_modified), not_modified, settings, {}));
}

TEST_F(Revalidating, RefreshAdmissions) {
    cache::Revalidation r = stale_snapshot(20, 10, 0);
    // The helper leaves the key unset, and admissions are tracked by key.
    r.key = ticket("/k")->base_key;
    // The returned value is the admission itself. While it lives, a second request for the key is
    // refused; resetting it frees the key.
    auto first = cache->begin_background_revalidation(r);
    EXPECT_TRUE(first);
    EXPECT_FALSE(cache->begin_background_revalidation(r));
    first.reset();
    EXPECT_TRUE(cache->begin_background_revalidation(r));

    settings.proactive_refresh_enabled = true;
    settings.proactive_refresh_percent = 100;
    const auto t = ticket("/k");
    // Kept in a variable so that the key stays taken for the next call, which is refused and not
    // counted as scheduled.
    auto scheduled = cache->begin_proactive_schedule(t, settings);
    EXPECT_TRUE(scheduled);
    EXPECT_FALSE(cache->begin_proactive_schedule(t, settings));
    EXPECT_EQ(cache->counters().proactive_scheduled.load(), 1u);
    // Zero percent refuses without counting a skip, unlike a key that loses the sampling below.
    settings.proactive_refresh_percent = 0;
    EXPECT_FALSE(cache->begin_proactive_schedule(ticket("/other"), settings));
    EXPECT_EQ(cache->counters().proactive_skipped.load(), 0u);
    // The sample is the first two key bytes modulo 100: a key sampled at its value + 1 is skipped at its value.
    settings.proactive_refresh_percent = 50;
    int skipped = 0;
    for (int i = 0; i < 20; ++i) {
        const auto k = ticket("/p" + std::to_string(i));
        // Repeats the cache's sampling to predict each result. Key bytes 1 and 99 give 256 + 99 =
        // 355, modulo 100 is 55, which is skipped at 50 percent.
        const unsigned sample = (static_cast<unsigned>(k->base_key[0]) << 8 | k->base_key[1]) % 100;
        // The admission is released at the end of this statement, and each target has its own key,
        // so a refusal here can come only from the sample.
        const bool admitted = cache->begin_proactive_schedule(k, settings).has_value();
        EXPECT_EQ(admitted, sample < 50);
        skipped += admitted ? 0 : 1;
    }
    EXPECT_EQ(cache->counters().proactive_skipped.load(), static_cast<std::uint64_t>(skipped));
}

using BanOnDisk = CacheFixture;

// Rules live in memory only: a BAN removes the cold records it applies to at once, so a restart
// cannot bring them back.
TEST_F(BanOnDisk, RemovesColdRecordsAtOnce) {
    // Records go straight into the cold index without writing any body, which is enough for
    // matching on the target.
    for (const char* target : {"/old/a", "/old/b", "/new/c"}) {
        const auto t = ticket(target);
        cache::ColdEntry r;
        r.key = r.base_key = t->base_key;
        r.revision = t->revision;
        r.scope = t->scope;
        r.scheme = t->scheme;
        r.authority = t->authority;
        r.domain = t->domain;
        r.target = t->target;
        r.headers = std::make_shared<const http::Headers>();
        // Dated five seconds back so that each record is clearly older than the ban.
        r.created_at = std::chrono::system_clock::now() - std::chrono::seconds(5);
        cache->index_cold(std::move(r));
    }
    cache::InvalidationRequest ban;
    ban.operation = cache::InvalidationOperation::ban;
    ban.selector = cache::InvalidationSelector::prefix;
    ban.value = "/old/";
    ASSERT_TRUE(cache->invalidate(ban));
    // Of the three targets, two start with /old/, so one record stays. It is counted right after
    // the ban, with no lookup in between that could have removed the others.
    EXPECT_EQ(cache->cold_entries(), 1u);
    EXPECT_EQ(cache->counters().ban_matches.load(), 2u);
    EXPECT_TRUE(cache->consistent());
}

}  // namespace
