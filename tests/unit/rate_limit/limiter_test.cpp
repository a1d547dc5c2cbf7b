// The rate limiter: fixed windows at their edges, country overrides with the section on and off,
// independent keys, eviction of the oldest window when full, and many threads on one key.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rate_limit/limiter.h"

namespace {

using namespace std::chrono_literals;

// Time stands still unless a test adds to `now`, so each elapsed time below is exact.
struct FakeClock {
    rate_limit::Limiter::Clock::time_point now{std::chrono::hours(1)};
    rate_limit::Limiter::Now reader() {
        // The lambda captures `this`, so the clock must outlive the limiter and stay where it is.
        // Each test declares it first, which destroys it last.
        return [this] { return now; };
    }
};

// The parse result is dereferenced unchecked, so `text` must be a valid address.
net::IpAddress ip(std::string_view text) { return *net::parse_ip_address(text); }

rate_limit::Settings limited(std::uint32_t requests, std::uint64_t window, std::uint32_t burst) {
    rate_limit::Settings s;
    s.enabled = true;
    s.requests = requests;
    s.window_seconds = window;
    s.burst = burst;
    return s;
}

// How many requests in a row the limiter admits (stops at `cap`).
int admitted(rate_limit::Limiter& limiter, const rate_limit::Settings& s, std::string_view client,
             std::optional<std::string_view> country = std::nullopt, std::uint64_t revision = 1,
             std::string_view vhost = "app", int cap = 100) {
    // `n` leaves out the refused request that ends the loop: a result of 5 means six checks were
    // made. A client that is never limited stops at `cap`, so 100 below means that no limit was
    // met.
    int n = 0;
    while (n < cap && !limiter.check(revision, vhost, ip(client), country, s).limited) ++n;
    return n;
}

TEST(RateLimiter, FixedWindowEdges) {
    FakeClock clock;
    rate_limit::Limiter limiter(rate_limit::kCapacity, clock.reader());
    const auto s = limited(3, 10, 2);
    // The first of these checks starts the window, and 3 + 2 = 5 requests pass before the sixth is
    // refused.
    EXPECT_EQ(admitted(limiter, s, "192.0.2.1"), 5);  // requests + burst, then limited
    clock.now += 3500ms;
    auto d = limiter.check(1, "app", ip("192.0.2.1"), std::nullopt, s);
    EXPECT_TRUE(d.limited);
    EXPECT_EQ(d.retry_after, 7u);  // 10 - 3 whole seconds
    clock.now += 6s;               // 9.5 s: still the same window, retry-after never 0
    d = limiter.check(1, "app", ip("192.0.2.1"), std::nullopt, s);
    EXPECT_TRUE(d.limited);
    EXPECT_EQ(d.retry_after, 1u);
    // 3.5 + 6 + 0.5 = 10 s: a window ends as soon as its full length has passed, not one tick
    // later.
    clock.now += 500ms;  // exactly 10 s after the window start: a new window
    EXPECT_EQ(admitted(limiter, s, "192.0.2.1"), 5);
}

TEST(RateLimiter, KeysAreIndependent) {
    FakeClock clock;
    rate_limit::Limiter limiter(rate_limit::kCapacity, clock.reader());
    const auto s = limited(1, 60, 0);
    // With one request per window and a clock that never moves, any two calls sharing a counter
    // would make the second return 0 instead of 1.
    EXPECT_EQ(admitted(limiter, s, "192.0.2.1"), 1);
    EXPECT_EQ(admitted(limiter, s, "192.0.2.2"), 1);
    EXPECT_EQ(admitted(limiter, s, "192.0.2.1", std::nullopt, 2), 1) << "another revision";
    EXPECT_EQ(admitted(limiter, s, "192.0.2.1", std::nullopt, 1, "other"), 1) << "another vhost";
    EXPECT_EQ(admitted(limiter, s, "::ffff:192.0.2.1"), 1) << "the typed address differs";
    // The clock has not moved, so only the reset can let the first client in again.
    limiter.reset();
    EXPECT_EQ(limiter.size(), 0u);
    EXPECT_EQ(admitted(limiter, s, "192.0.2.1"), 1);
}

TEST(RateLimiter, CountryOverrides) {
    FakeClock clock;
    rate_limit::Limiter limiter(rate_limit::kCapacity, clock.reader());
    rate_limit::Settings s;  // disabled
    // Two requests with no burst for FR; the lower-case "fr" below has to match it too.
    s.country_limits.push_back({"FR", 2, 60, 0});
    EXPECT_EQ(admitted(limiter, s, "192.0.2.1", "fr"), 2) << "an entry applies while the section is off";
    EXPECT_EQ(admitted(limiter, s, "192.0.2.2", "DE"), 100) << "other countries are never counted";
    EXPECT_EQ(admitted(limiter, s, "192.0.2.3"), 100) << "no country: not counted";
    // Only the FR client holds an entry: requests that are not counted take up no room in the
    // table.
    EXPECT_EQ(limiter.size(), 1u);

    s.enabled = true;
    s.requests = 4;
    s.burst = 1;
    EXPECT_EQ(admitted(limiter, s, "192.0.2.4", "DE"), 5) << "the section's own limits";
    // The entry's 2 replaces the section's 4 + 1 rather than adding to it.
    EXPECT_EQ(admitted(limiter, s, "192.0.2.5", "FR"), 2);
    // A window length that changed restarts the window.
    s.country_limits[0].window_seconds = 30;
    // The same client has just used up its two requests at this same instant, so two more prove
    // the restart.
    EXPECT_EQ(admitted(limiter, s, "192.0.2.5", "FR"), 2);
}

TEST(RateLimiter, FullTableEvictsTheOldestWindow) {
    FakeClock clock;
    rate_limit::Limiter limiter(4, clock.reader());
    const auto s = limited(1, 60, 0);
    // The four windows start at 0, 1, 2 and 3 s and fill the table; the loop leaves the clock at 4
    // s.
    for (int i = 1; i <= 4; ++i) {
        EXPECT_FALSE(limiter.check(1, "app", ip("192.0.2." + std::to_string(i)), std::nullopt, s).limited);
        clock.now += 1s;
    }
    // .1 restarts its window after 60 s and becomes the newest; .2 holds the oldest window.
    clock.now += 57s;
    EXPECT_FALSE(limiter.check(1, "app", ip("192.0.2.1"), std::nullopt, s).limited);
    EXPECT_FALSE(limiter.check(1, "app", ip("192.0.2.9"), std::nullopt, s).limited) << "a new client is never refused";
    EXPECT_EQ(limiter.size(), 4u);
    EXPECT_FALSE(limiter.check(1, "app", ip("192.0.2.2"), std::nullopt, s).limited) << ".2 was evicted: counted afresh";
    // Its window restarted at 61 s, where the clock still stands, so the single request it allows
    // is already spent.
    EXPECT_TRUE(limiter.check(1, "app", ip("192.0.2.1"), std::nullopt, s).limited) << ".1 kept its count";
}

TEST(RateLimiter, ManyThreadsCountEveryRequestOnce) {
    // This limiter runs on its default clock, so the window is an hour long to keep it from ending
    // during the test.
    rate_limit::Limiter limiter;
    const auto s = limited(1000, 3600, 0);
    std::atomic<int> admitted_total{0};
    std::vector<std::thread> threads;
    // Eight threads make 8 * 500 = 4000 checks on the shared key, and 1000 may pass. A lost
    // increment would let more through.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                if (!limiter.check(1, "app", ip("192.0.2.1"), std::nullopt, s).limited) admitted_total.fetch_add(1);
                // A key per thread mixes other entries into the contention; with the shared key
                // that makes 8 + 1 = 9 entries.
                limiter.check(1, "app", ip("198.51.100." + std::to_string(t)), std::nullopt, s);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(admitted_total.load(), 1000);
    EXPECT_EQ(limiter.size(), 9u);
}

}  // namespace
