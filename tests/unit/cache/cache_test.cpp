/*
 * Checks the limits on tickets, the hot store's variants, eviction and counters, and the promotion
 * of cold records from disk. Hot tests insert objects through the fixture, look them up and
 * compare the counters. Cold tests write a body file, index a hand-built record that points at it,
 * and then look it up or discard it. Tickets and HotStore are two names for the same fixture,
 * while ColdTier adds a temporary directory for the body files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "cache_fixture.h"

namespace {

using cache_test::body_of;
using cache_test::CacheFixture;
using cache_test::headers;
using cache_test::Object;

using Tickets = CacheFixture;

// The leading slash counts: 1 + 8191 makes a target of 8192 bytes, the longest accepted, and one
// more is refused. A scope may have 64 bytes but not 65, and a revision other than the cache's own
// gets no ticket.
TEST_F(Tickets, Limits) {
    EXPECT_TRUE(cache->ticket_scoped(kRevision, "", "http", "h", "/" + std::string(8191, 'a'), {}));
    EXPECT_FALSE(cache->ticket_scoped(kRevision, "", "http", "h", "/" + std::string(8192, 'a'), {}));
    EXPECT_TRUE(cache->ticket_scoped(kRevision, std::string(64, 's'), "http", "h", "/", {}));
    EXPECT_FALSE(cache->ticket_scoped(kRevision, std::string(65, 's'), "http", "h", "/", {}));
    EXPECT_FALSE(cache->ticket_scoped(kRevision + 1, "", "http", "h", "/", {}));
}

TEST_F(Tickets, DomainAndPath) {
    const auto t = ticket("/a?b", {}, "s", "Example.COM:8080");
    EXPECT_EQ(t->domain, "example.com");
    EXPECT_EQ(t->authority, "example.com:8080");
    EXPECT_EQ(t->path, "/a");
    // This authority has 5 + 300 = 305 bytes. Its domain is the first 253 with their case kept,
    // unlike the plain host above, which is lowercased and loses its port. The path of 601 bytes
    // is cut to 512.
    const std::string user = "User@" + std::string(300, 'H');
    const auto u = ticket("/" + std::string(600, 'p'), {}, "s", user);
    EXPECT_EQ(u->domain, user.substr(0, 253));
    EXPECT_EQ(u->path.size(), 512u);
}

TEST_F(Tickets, ScopePurgeStalesOnlyThatScope) {
    // Both tickets must be issued before the purge, since the test is about tickets that were
    // already out when it happened.
    const auto a = ticket("/", {}, "a");
    const auto b = ticket("/", {}, "b");
    cache->purge_scope("a");
    EXPECT_FALSE(cache->ticket_current(a));
    EXPECT_TRUE(cache->ticket_current(b));
    // A fill that began before the purge stores nothing.
    EXPECT_FALSE(store(a));
    EXPECT_TRUE(store(b));
}

using HotStore = CacheFixture;

TEST_F(HotStore, StoresAndAnswersVariants) {
    Object gz;
    gz.vary = {"accept-encoding"};
    gz.body = "gzip body";
    Object plain = gz;
    plain.body = "plain body";
    ASSERT_TRUE(store(ticket("/v", headers({{"accept-encoding", "gzip"}})), gz));
    ASSERT_TRUE(store(ticket("/v"), plain));
    auto hit = cache->get_hot(ticket("/v", headers({{"accept-encoding", "gzip"}})), true);
    ASSERT_TRUE(hit);
    EXPECT_EQ(body_of(*hit), "gzip body");
    EXPECT_EQ(hit->hits, 1u);
    EXPECT_EQ(hit->response.headers.get("age"), "0");
    EXPECT_EQ(body_of(*cache->get_hot(ticket("/v"), true)), "plain body");
    // Both stored variants vary on accept-encoding and neither was stored for br, so this is the
    // one miss counted below, next to the two hits.
    EXPECT_FALSE(cache->get_hot(ticket("/v", headers({{"accept-encoding", "br"}})), true));
    EXPECT_EQ(cache->counters().hits.load(), 2u);
    EXPECT_EQ(cache->counters().misses.load(), 1u);
    EXPECT_TRUE(cache->consistent());
}

TEST_F(HotStore, IncompatibleVariantsAreReplaced) {
    Object by_encoding;
    by_encoding.vary = {"accept-encoding"};
    ASSERT_TRUE(store(ticket("/v", headers({{"accept-encoding", "gzip"}})), by_encoding));
    ASSERT_TRUE(store(ticket("/v", headers({{"accept-encoding", "br"}})), by_encoding));
    Object by_language;
    by_language.vary = {"accept-language"};
    // This object varies on another header than the two already stored for the target. Both of
    // those go, which leaves one entry rather than three.
    ASSERT_TRUE(store(ticket("/v"), by_language));
    EXPECT_EQ(cache->hot_entries(), 1u);
    EXPECT_TRUE(cache->consistent());
}

TEST_F(HotStore, MustRevalidateObjectStaysInPlace) {
    Object o;
    // With a ttl of 0 the object is stored but cannot answer a plain lookup.
    o.ttl = 0;
    ASSERT_TRUE(store(ticket("/old"), o));
    ASSERT_TRUE(store(ticket("/new")));
    // The failed lookup counts as a miss and must not refresh the object's place in the eviction
    // order.
    EXPECT_FALSE(cache->get_hot(ticket("/old"), true));
    EXPECT_EQ(cache->counters().misses.load(), 1u);
    // Still the least recently used: the next eviction takes it.
    settings.max_entries = 2;
    ASSERT_TRUE(store(ticket("/third")));
    EXPECT_FALSE(cache->get_hot(ticket("/old"), false));
    // This is the telling check. With its ttl of 0, /old would answer nothing even if it were
    // still stored, but /new is found only if the eviction took /old instead.
    EXPECT_TRUE(cache->get_hot(ticket("/new"), false));
}

TEST_F(HotStore, EvictionAndSizeLimits) {
    settings.max_entries = 1;
    ASSERT_TRUE(store(ticket("/a")));
    ASSERT_TRUE(store(ticket("/b")));
    EXPECT_EQ(cache->hot_entries(), 1u);
    EXPECT_EQ(cache->counters().evictions.load(), 1u);
    EXPECT_TRUE(cache->get_hot(ticket("/b"), false));

    // Raised so that the entry count cannot decide the next two inserts, only the byte limit can.
    settings.max_entries = 100;
    const auto t = ticket("/exact");
    cache::Entry e = cache_test::entry_for(t, {});
    // An entry exactly as large as the limit fits, and with the limit one byte lower the same
    // entry is refused. Each insert gets an entry built afresh from the same ticket and object, so
    // the size does not change.
    settings.max_bytes = e.size;
    EXPECT_TRUE(cache->insert_inner(t, cache_test::entry_for(t, {}), settings, true));
    settings.max_bytes = e.size - 1;
    EXPECT_FALSE(cache->insert_inner(t, cache_test::entry_for(t, {}), settings, true));
    EXPECT_TRUE(cache->consistent());
}

TEST_F(HotStore, PurgedStoreAnswersNothingAndCountsNoMiss) {
    const auto t = ticket("/a");
    ASSERT_TRUE(store(t));
    cache->purge(std::nullopt);
    // The ticket dates from before the purge. Unlike a variant that was never stored, this lookup
    // leaves the miss counter at 0.
    EXPECT_FALSE(cache->get_hot(t, true));
    EXPECT_EQ(cache->counters().misses.load(), 0u);
}

TEST_F(HotStore, SaturatedAgesAreRefusedAndSwept) {
    Object old;
    old.age = cache::Duration{UINT64_MAX, 0};
    EXPECT_FALSE(store(ticket("/a"), old));
    // The same age is accepted once the object requires revalidation, which puts an entry in the
    // store for the sweep to find.
    old.requires_revalidation = true;
    ASSERT_TRUE(store(ticket("/a"), old));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the sweep scans at most once a second
    // Asking for the view runs the sweep, so this call must come before the entry count is
    // checked.
    EXPECT_EQ(cache->view().expired, 1u);
    EXPECT_EQ(cache->hot_entries(), 0u);
}

TEST_F(HotStore, DomainRowsAreBounded) {
    for (std::size_t i = 0; i < cache::Store::kMaxDomains; ++i)
        cache->record("s", "d" + std::to_string(i), cache::Reason::cache_miss);
    // The table is already full here, so one more domain must not add a row.
    cache->record("s", "new", cache::Reason::cache_hit);
    // d0 was the first domain recorded. Its earlier miss still stands beside the new hit, so its
    // row was kept when the newcomer arrived.
    cache->record("s", "d0", cache::Reason::cache_hit);
    const auto d = cache->dashboard("s", 0, 1);
    EXPECT_EQ(d.domains.size(), cache::Store::kMaxDomains);
    EXPECT_EQ(d.domains.front().domain, "d0");
    EXPECT_EQ(d.domains.front().hits, 1u);
    EXPECT_EQ(d.domains.front().reasons.at("cache_miss"), 1u);
}

// The decision tallied is the reason's; a note adds to no decision; the two reasons named
// "request_cookie" share one row under that name.
TEST_F(HotStore, RecordedReasons) {
    cache->record("s", "d", cache::Reason::cache_hit);
    cache->record("s", "d", cache::Reason::cache_stale_if_error);
    cache->record("s", "d", cache::Reason::request_cookie);
    cache->record("s", "d", cache::Reason::response_cookie_unshared);
    cache->record("s", "d", cache::Reason::request_no_cache);
    cache->record_reason("s", "d", cache::Reason::fill_incomplete);
    cache->record_reason("s", "d", cache::Reason::fill_incomplete);
    cache->record("s", "other", cache::Reason::configuration_changed);
    const auto rows = cache->dashboard(std::nullopt, 0, 1).domains;
    ASSERT_EQ(rows.size(), 2u);
    const auto& row = rows.at(0);
    EXPECT_EQ(row.hits, 2u);
    EXPECT_EQ(row.misses, 2u);
    EXPECT_EQ(row.bypasses, 1u);
    // The reason counts add up to 7 but the decisions only to 2 + 2 + 1 = 5. The difference is the
    // two fill_incomplete notes, which went through record_reason.
    const std::map<std::string, std::uint64_t> reasons = {{"cache_hit", 1},
                                                          {"cache_stale_if_error", 1},
                                                          {"fill_incomplete", 2},
                                                          {"request_cookie", 2},
                                                          {"request_no_cache", 1}};
    EXPECT_EQ(row.reasons, reasons);
    EXPECT_EQ(rows.at(1).bypasses, 1u);
    EXPECT_EQ(rows.at(1).reasons, (std::map<std::string, std::uint64_t>{{"configuration_changed", 1}}));
}

// --- Cold lookups over files the test writes

class ColdTier : public CacheFixture {
protected:
    void SetUp() override {
        CacheFixture::SetUp();
        // The process id and the test's name keep tests that run at the same time out of each
        // other's files.
        dir =
            std::filesystem::temp_directory_path() / ("zg-cache-cold-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // A cold record for the ticket whose body file holds `file_bytes`; the record says `body`.
    cache::ColdEntry cold(const cache::Ticket& t, const std::string& body, const std::string& file_bytes,
                          std::uint64_t ttl = 60, std::string_view scope = "") {
        cache::ColdEntry r;
        // The key is the base key itself, so the record stands for an object without variants.
        r.key = t->base_key;
        r.base_key = t->base_key;
        r.revision = t->revision;
        // An empty scope argument means the ticket's own scope. Passing another one makes a record
        // that the ticket finds by key but must not be answered with.
        r.scope = scope.empty() ? t->scope : std::string(scope);
        r.scheme = t->scheme;
        r.authority = t->authority;
        r.domain = t->domain;
        r.path = t->path;
        r.target = t->target;
        r.headers = std::make_shared<const http::Headers>(headers({{"cache-control", "max-age=60"}}));
        r.body_path = dir / (cache::key_hex(r.key) + ".body");
        r.json_path = dir / (cache::key_hex(r.key) + ".json");
        // Length and digest come from the body argument, not from the bytes written to the file,
        // so a test can make the record and its file disagree.
        r.body_bytes = body.size();
        r.body_sha256 = cache::body_sha256(body);
        r.stored_at = cache::now_ms();
        r.size = body.size() + 100;
        r.ttl = ttl;
        // Starts above zero so that a test can see the count carried over: the first hit after
        // promotion reports 4 + 1 = 5.
        r.hits = 4;
        std::ofstream(r.body_path, std::ios::binary) << file_bytes;
        return r;
    }

    std::filesystem::path dir;
};

TEST_F(ColdTier, PromotesAReadableBody) {
    const auto t = ticket("/cold");
    cache->index_cold(cold(t, "cold body", "cold body"));
    auto hit = lookup(t);
    ASSERT_TRUE(hit);
    EXPECT_EQ(body_of(*hit), "cold body");
    EXPECT_EQ(hit->hits, 5u);
    EXPECT_EQ(cache->counters().hits.load(), 1u);
    EXPECT_EQ(cache->counters().cold_hits.load(), 1u);
    EXPECT_EQ(cache->counters().cold_promotions.load(), 1u);
    // A promotion moves the object between tiers and does not count as a store.
    EXPECT_EQ(cache->counters().stored.load(), 0u);
    // The bytes reserved for the read must be given back once it is done.
    EXPECT_EQ(cache->counters().cold_read_bytes_active.load(), 0u);
    EXPECT_EQ(cache->hot_entries(), 1u);
    EXPECT_EQ(cache->cold_entries(), 0u);
    EXPECT_TRUE(cache->consistent());
}

TEST_F(ColdTier, UnreadableBodiesAreMissesAndErrors) {
    struct Case {
        const char* name;
        std::string file;
        bool remove_file;
    };
    // The record expects 4 bytes. "bod" and "bodyy" differ in length, but "BODY" has the right
    // length and only the digest can tell it apart.
    Case cases[] = {
        {"missing", "body", true}, {"short", "bod", false}, {"long", "bodyy", false}, {"wrong digest", "BODY", false}};
    // One cache serves all the cases, so its counters run on and each failure must add exactly one
    // error and one miss.
    std::uint64_t n = 0;
    for (const auto& c : cases) {
        const auto t = ticket(std::string("/") + c.name);
        auto record = cold(t, "body", c.file);
        if (c.remove_file) std::filesystem::remove(record.body_path);
        cache->index_cold(std::move(record));
        EXPECT_FALSE(lookup(t)) << c.name;
        ++n;
        EXPECT_EQ(cache->counters().cold_errors.load(), n) << c.name;
        EXPECT_EQ(cache->counters().misses.load(), n) << c.name;
        // A record whose body cannot be used leaves the index, so it is not tried again.
        EXPECT_EQ(cache->cold_entries(), 0u) << c.name;
    }
}

TEST_F(ColdTier, OtherScopeOrStaleRecordsStay) {
    const auto t = ticket("/other");
    cache->index_cold(cold(t, "b", "b", 60, "another"));
    // A record of another scope is no answer but also no fault: it stays indexed and no cold error
    // is counted.
    EXPECT_FALSE(lookup(t));
    EXPECT_EQ(cache->cold_entries(), 1u);
    EXPECT_EQ(cache->counters().cold_errors.load(), 0u);
    const auto s = ticket("/stale");
    // A ttl of 0 makes the record stale at once. It stays too, beside the first one, hence 2.
    cache->index_cold(cold(s, "b", "b", 0));
    EXPECT_FALSE(lookup(s));
    EXPECT_EQ(cache->cold_entries(), 2u);
}

TEST_F(ColdTier, RevalidationSnapshotDoesNotPromote) {
    const auto t = ticket("/snap");
    cache->index_cold(cold(t, "body", "body", 0));
    // The snapshot does hand out the stale body, marked as not fresh, and leaves the record in the
    // cold tier.
    auto r = *test::run(io, cache->revalidation_tiered(t));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->body, "body");
    EXPECT_FALSE(r->fresh);
    EXPECT_EQ(cache->cold_entries(), 1u);
    EXPECT_EQ(cache->hot_entries(), 0u);
}

TEST_F(ColdTier, StoringInTheHotTierRemovesTheColdCopy) {
    const auto t = ticket("/both");
    cache->index_cold(cold(t, "b", "b"));
    ASSERT_TRUE(store(t));
    EXPECT_EQ(cache->cold_entries(), 0u);
    // Puts a cold record beside the hot object under the same key, so that the discard has both
    // tiers to clear.
    cache->index_cold(cold(t, "b", "b"));
    // Discarding the hot object takes a cold record under the same key too.
    cache->discard(t);
    EXPECT_EQ(cache->hot_entries(), 0u);
    EXPECT_EQ(cache->cold_entries(), 0u);
    // Now the cold record stands alone: discard must remove it without a hot object to lead there.
    cache->index_cold(cold(t, "b", "b"));
    cache->discard(t);
    EXPECT_EQ(cache->cold_entries(), 0u);
}

}  // namespace
