/*
 * Exercises a bounded set of cache keys whose marks expire, first directly and then through the
 * cache that holds one. Remembering a key opens a window, renewing extends a window that is still
 * open, and forgetting closes it at once. The direct tests hand in each time point, so nothing
 * sleeps; the cache's own calls take no time. The closing fixture checks the rule that ties marks
 * to storage: an object stored under a key refuses a new mark and ends an existing one.
 */
#include <gtest/gtest.h>

#include <string>

#include "cache/cache.h"
#include "cache/pass.h"
#include "cache_fixture.h"

namespace {

using namespace std::chrono_literals;
using cache::PassMemory;

// Only the path differs between keys, and since base_key is a digest, consecutive numbers still
// spread across the buckets.
cache::Key key_for(std::size_t i) {
    return cache::base_key(1, "site", "http", "example.com", "/u" + std::to_string(i));
}

// A fixed point rather than the current time, so the window edges below can be tested to the
// millisecond.
const PassMemory::Clock::time_point kStart = PassMemory::Clock::time_point{} + 1000h;

TEST(PassMemory, AKeyPassesUntilForgottenOrItsWindowEnds) {
    PassMemory passes(64);
    const cache::Key a = key_for(1), b = key_for(2);
    EXPECT_FALSE(passes.passes(a, kStart));
    passes.remember(a, kStart);
    EXPECT_TRUE(passes.passes(a, kStart));
    EXPECT_FALSE(passes.passes(b, kStart));
    // The window excludes its end: a key still passes 1 ms before it and no longer passes exactly
    // on it.
    EXPECT_TRUE(passes.passes(a, kStart + PassMemory::kWindow - 1ms));
    EXPECT_FALSE(passes.passes(a, kStart + PassMemory::kWindow));

    // Remembered again, the window starts again; forgotten, the key is collapsed at once.
    passes.remember(a, kStart + 100s);
    // This moment lies beyond the end of the first window, so it passes only if the second call
    // restarted the count.
    EXPECT_TRUE(passes.passes(a, kStart + 100s + PassMemory::kWindow - 1ms));
    passes.forget(a);
    EXPECT_FALSE(passes.passes(a, kStart + 101s));
    EXPECT_EQ(passes.size(kStart + 101s), 0u);
    passes.forget(b);  // never remembered
}

// Unlike remember, renew creates nothing: with no live mark it returns false and the key still
// does not pass. A renewal that arrives after a forget therefore cannot undo it.
TEST(PassMemory, ARenewalExtendsALiveMarkAndNeverBringsBackAForgottenOne) {
    PassMemory passes(64);
    const cache::Key a = key_for(1);
    EXPECT_FALSE(passes.renew(a, kStart));
    EXPECT_FALSE(passes.passes(a, kStart));
    passes.remember(a, kStart);
    EXPECT_TRUE(passes.renew(a, kStart + 100s));
    EXPECT_TRUE(passes.passes(a, kStart + 100s + PassMemory::kWindow - 1ms));
    passes.forget(a);
    EXPECT_FALSE(passes.renew(a, kStart + 101s));
    EXPECT_FALSE(passes.passes(a, kStart + 101s));
    // Past its window a mark is gone too.
    passes.remember(a, kStart + 200s);
    EXPECT_FALSE(passes.renew(a, kStart + 200s + PassMemory::kWindow));
}

TEST(PassMemory, HoldsNoMoreKeysThanItsLimitWhateverComes) {
    // Limits: below a bucket, odd, the default hot store limit and the largest.
    for (std::size_t limit : {1u, 3u, 4097u, 4096u, 16'384u, 1'000'000u}) {
        PassMemory passes(limit);
        auto now = kStart;
        for (std::size_t i = 0; i < 100'000; ++i) {
            passes.remember(key_for(i), now);
            // The whole loop spans 0.1 s, far inside a window, which the renewal test shows to be
            // longer than 100 s. No mark expires here, so the count below reflects evictions
            // alone.
            now += 1us;
        }
        const std::size_t live = passes.size(now);
        EXPECT_LE(live, std::min<std::size_t>(limit, PassMemory::kSlots)) << limit;
        // Keys need not fill the buckets evenly, so a quarter of the room may stay empty. The
        // integer division gives 2 for a limit of 3 and 0 for a limit of 1, where just the upper
        // bound tells anything.
        EXPECT_GE(live, std::min<std::size_t>(limit, PassMemory::kSlots) * 3 / 4) << limit;
        // The newest key always finds room.
        EXPECT_TRUE(passes.passes(key_for(99'999), now)) << limit;
    }
}

TEST(PassMemory, ALowerLimitTakesEffectAtOnce) {
    PassMemory passes(4096);
    for (std::size_t i = 0; i < 4096; ++i) passes.remember(key_for(i), kStart);
    passes.set_limit(8);
    // Checked before another key is remembered, so set_limit itself has to drop the surplus, not
    // the next insertion.
    EXPECT_LE(passes.size(kStart), 8u);
    for (std::size_t i = 4096; i < 5000; ++i) passes.remember(key_for(i), kStart);
    EXPECT_LE(passes.size(kStart), 8u);
    EXPECT_TRUE(passes.passes(key_for(4999), kStart));
}

TEST(PassMemory, AFullBucketGivesUpTheKeyThatExpiresFirst) {
    PassMemory passes(4);  // one bucket
    for (std::size_t i = 0; i < 4; ++i) passes.remember(key_for(i), kStart + std::chrono::seconds(i));
    // Remembering a key already held refreshes its slot instead of taking a second one. Key 0 now
    // ends 10 s after the first window would have, leaving key 1 as the earliest to expire.
    passes.remember(key_for(0), kStart + 10s);  // now key 1 expires first
    passes.remember(key_for(4), kStart + 11s);
    const auto later = kStart + 11s;
    EXPECT_FALSE(passes.passes(key_for(1), later));
    for (std::size_t i : {0u, 2u, 3u, 4u}) EXPECT_TRUE(passes.passes(key_for(i), later)) << i;

    // Past key 2's window: its slot is the one taken.
    const auto past = kStart + 2s + PassMemory::kWindow;
    // Key 2 ends exactly at this moment while keys 3, 0 and 4 have 1, 8 and 9 s left, so key 5 can
    // take a slot without evicting a live mark.
    passes.remember(key_for(5), past);
    EXPECT_FALSE(passes.passes(key_for(2), past));
    for (std::size_t i : {0u, 3u, 4u, 5u}) EXPECT_TRUE(passes.passes(key_for(i), past)) << i;
}

TEST(PassMemory, TheCacheKeepsItWithinTheHotStoresEntryLimit) {
    cache::Settings settings;
    settings.max_entries = 4096;
    auto c = cache::Cache::create(1, settings);
    // Lowered after creation, so the limit has to reach the marks through configure and not just
    // through create.
    settings.max_entries = 2;
    c->configure(settings);
    for (std::size_t i = 0; i < 100; ++i) c->remember_pass(key_for(i));
    std::size_t passing = 0;
    for (std::size_t i = 0; i < 100; ++i) passing += c->passes(key_for(i)) ? 1 : 0;
    EXPECT_LE(passing, 2u);
    EXPECT_TRUE(c->passes(key_for(99)));
    c->forget_pass(key_for(99));
    EXPECT_FALSE(c->passes(key_for(99)));
}

// The cache's rule: a key passes only while nothing is stored under it, in either tier.
class PassRule : public cache_test::CacheFixture {
protected:
    // other_key has a different base key from "/p"; other_variant_hot shares its base key and
    // differs only in the language.
    enum class Stored { nothing, other_key, object_hot, other_variant_hot, object_cold };

    // Stores `what` beside the key of "/p" as an English request makes it.
    void put(Stored what) {
        // Varying on the language gives the English and the French request separate variant keys
        // under one base key.
        cache_test::Object by_language;
        by_language.vary = {"accept-language"};
        by_language.head = cache_test::headers({{"cache-control", "max-age=60"}, {"vary", "accept-language"}});
        switch (what) {
            case Stored::nothing: break;
            case Stored::other_key: store(ticket("/other")); break;
            case Stored::object_hot: store(ticket("/p", english()), by_language); break;
            case Stored::other_variant_hot:
                store(ticket("/p", cache_test::headers({{"accept-language", "fr"}})), by_language);
                break;
            case Stored::object_cold: {
                // The index only: no file is read here.
                const cache::Ticket t = ticket("/p", english());
                cache::ColdEntry r;
                // The entry has no Vary names, so its key equals its base key. Revision and scope
                // are copied from the ticket so that the entry belongs to the same ones as the
                // request.
                r.key = r.base_key = t->base_key;
                r.revision = t->revision;
                r.scope = t->scope;
                r.size = 100;
                r.ttl = 60;
                cache->index_cold(std::move(r));
                break;
            }
        }
    }

    static http::Headers english() { return cache_test::headers({{"accept-language", "en"}}); }
};

TEST_F(PassRule, AMarkIsRefusedWhileAnythingIsStoredUnderItsKeyAndEndedByAnyStore) {
    struct Case {
        const char* name;
        Stored stored;
        bool refused;
    };
    const Case cases[] = {
        {"nothing", Stored::nothing, false},
        {"an object under another key", Stored::other_key, false},
        {"the object, hot", Stored::object_hot, true},
        {"another variant of the key, hot", Stored::other_variant_hot, true},
        {"the object, cold", Stored::object_cold, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored before the origin's refusal: the key never passes.
        SetUp();
        put(c.stored);
        // Marks are held under the base key, which all variants share. That is why a stored French
        // object also refuses the mark for an English request.
        const cache::Key key = ticket("/p", english())->base_key;
        cache->remember_pass(key);
        EXPECT_EQ(cache->passes(key), !c.refused);
        EXPECT_EQ(cache->stores_any(key), c.refused);

        // Stored while the key passes: the pass ends, and a refusal said again marks nothing.
        SetUp();
        // SetUp has to leave an empty cache here, or the object stored in the first half would
        // refuse this mark. The key is a plain value, so it stays usable after the reset.
        cache->remember_pass(key);
        ASSERT_TRUE(cache->passes(key));
        put(c.stored);
        EXPECT_EQ(cache->passes(key), !c.refused);
        cache->remember_pass(key);
        EXPECT_EQ(cache->passes(key), !c.refused);
    }
}

}  // namespace
