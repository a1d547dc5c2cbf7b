/*
 * Drives a small cache through seeded pseudo-random operations and has it check its own
 * consistency after each one. Since the same seed replays the same operations, the seed and step
 * printed on failure identify the failing sequence.
 */
#include <gtest/gtest.h>

#include <random>

#include "cache_fixture.h"

namespace {

using cache_test::CacheFixture;
using cache_test::headers;
using cache_test::Object;

using StoreInvariants = CacheFixture;

// Random inserts, lookups, evictions, purges, invalidations and bans: the stores' invariants hold
// after every step.
TEST_F(StoreInvariants, HoldAfterEveryStep) {
    for (std::uint32_t seed = 1; seed <= 5; ++seed) {
        // gtest has already run SetUp() once before the body; it runs again for each seed, and the
        // limits are set after it.
        SetUp();
        std::mt19937 rng(seed);
        settings.max_entries = 12;
        // 20 targets in two scopes give 40 combinations for 12 places, so inserts press against
        // the limits.
        settings.max_bytes = 12 * 900;
        // Gives 0 to n - 1, so n must be positive.
        const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };
        for (int step = 0; step < 400; ++step) {
            const std::string target = "/p" + std::to_string(pick(20));
            const std::string scope = pick(2) ? "a" : "b";
            const std::string encoding = pick(2) ? "gzip" : "br";
            switch (pick(9)) {
                case 0:
                case 1:
                case 2: {
                    Object o;
                    o.vary = pick(3) ? std::vector<std::string>{"accept-encoding"} : std::vector<std::string>{};
                    o.body = std::string(static_cast<std::size_t>(pick(400)), 'x');
                    o.ttl = static_cast<std::uint64_t>(pick(3));
                    o.tags = {"t" + std::to_string(pick(3))};
                    const auto t = ticket(target, headers({{"accept-encoding", encoding}}), scope);
                    // The result is ignored because the invariants must hold whether or not the
                    // object was stored.
                    store(t, o);
                    break;
                }
                case 3:
                case 4: cache->get_hot(ticket(target, headers({{"accept-encoding", encoding}}), scope), true); break;
                case 5: cache->discard(ticket(target, {}, scope)); break;
                case 6: {
                    cache::InvalidationRequest r;
                    r.operation = pick(2) ? cache::InvalidationOperation::purge : cache::InvalidationOperation::ban;
                    r.selector = cache::InvalidationSelector::tag;
                    r.value = "t" + std::to_string(pick(3));
                    r.ttl_seconds = 1;
                    ASSERT_TRUE(cache->invalidate(r));
                    break;
                }
                case 7:
                    // One in four of these steps purges a scope, while the ban sweep runs in each
                    // of them.
                    if (pick(4) == 0) cache->purge_scope(scope);
                    cache->gc_banned(static_cast<std::uint64_t>(pick(4)));
                    break;
                case 8:
                    // About one step in 90 empties the cache, which leaves it time to fill up in
                    // between.
                    if (pick(10) == 0) cache->purge(std::nullopt);
                    break;
            }
            ASSERT_TRUE(cache->consistent()) << "seed " << seed << " step " << step;
            const auto stats = cache->view();
            ASSERT_LE(stats.entries, settings.max_entries);
            ASSERT_LE(stats.resident_bytes, settings.max_bytes);
        }
    }
}

}  // namespace
