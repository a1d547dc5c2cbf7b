/*
 * Checks the defaults of the rate-limit settings and what `validate()` accepts, refuses and
 * rewrites. A table of small edits, each applied to a fresh default record, covers the range
 * edges, the order in which problems are reported and the limit on overrides. A separate test
 * shows that validation changes the record itself, so code that reads country codes should do so
 * after the call.
 */
#include "model/rate_limit/settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using rate_limit::CountryLimit;
using rate_limit::Settings;

// Expected for an override whose country was left at its default, the empty string.
const std::string kCodeError = "country must use a two-letter ISO 3166-1 alpha-2 code";

TEST(RateLimitSettings, Defaults) {
    const Settings s;
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.requests, 120u);
    EXPECT_EQ(s.window_seconds, 60u);
    EXPECT_EQ(s.burst, 30u);
    EXPECT_EQ(s.country_access.mode, rate_limit::CountryMode::off);
    EXPECT_TRUE(s.country_access.countries.empty());
    EXPECT_TRUE(s.country_limits.empty());
    // An override has its own copies of the three limits, with the same defaults as the main
    // record. It does not inherit changed values from the `Settings` that holds it.
    const CountryLimit l;
    EXPECT_EQ(l.country, "");
    EXPECT_EQ(l.requests, 120u);
    EXPECT_EQ(l.window_seconds, 60u);
    EXPECT_EQ(l.burst, 30u);
}

struct Case {
    const char* name;
    // Receives a default record and makes it differ in what the case is about. A function pointer
    // is enough because the lambdas capture nothing.
    void (*edit)(Settings&);
    std::string error;  // empty: accepted
};

// Makes `n` overrides with distinct two-letter codes and default limits, so that the count is the
// sole thing that can be refused. The index is split in base 26: 0 gives "AA", 25 "AZ", 26 "BA"
// and 63 "CL". From 676 on the first character would run past 'Z'.
std::vector<CountryLimit> limits(std::size_t n) {
    std::vector<CountryLimit> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i].country = {static_cast<char>('A' + i / 26), static_cast<char>('A' + i % 26)};
    return out;
}

TEST(RateLimitSettings, ValidateTable) {
    const std::vector<Case> cases = {
        {"defaults", [](Settings&) {}, ""},
        {"requests 1", [](Settings& s) { s.requests = 1; }, ""},
        {"requests max", [](Settings& s) { s.requests = 1'000'000; }, ""},
        {"requests 0", [](Settings& s) { s.requests = 0; }, "rate limit requests must be 1..1000000"},
        {"requests over", [](Settings& s) { s.requests = 1'000'001; }, "rate limit requests must be 1..1000000"},
        {"window 1", [](Settings& s) { s.window_seconds = 1; }, ""},
        {"window max", [](Settings& s) { s.window_seconds = 3600; }, ""},
        {"window 0", [](Settings& s) { s.window_seconds = 0; }, "rate limit window_seconds must be 1..3600"},
        {"window over", [](Settings& s) { s.window_seconds = 3601; }, "rate limit window_seconds must be 1..3600"},
        {"burst 0", [](Settings& s) { s.burst = 0; }, ""},
        {"burst max", [](Settings& s) { s.burst = 1'000'000; }, ""},
        {"burst over", [](Settings& s) { s.burst = 1'000'001; }, "rate limit burst must be 0..1000000"},
        {"ranges before policy",
         [](Settings& s) {
             // Two problems at once: the burst is out of range and the allow mode has no country.
             // The range message must win.
             s.burst = 1'000'001;
             s.country_access.mode = rate_limit::CountryMode::allow;
         },
         "rate limit burst must be 0..1000000"},
        {"policy before overrides",
         [](Settings& s) {
             // Again two problems: an allow mode without countries and one override too many. The
             // policy message is expected, which puts that check ahead of the overrides.
             s.country_access.mode = rate_limit::CountryMode::allow;
             s.country_limits = limits(65);
         },
         "country allow/block mode requires at least one country"},
        {"64 overrides", [](Settings& s) { s.country_limits = limits(64); }, ""},
        {"65 overrides", [](Settings& s) { s.country_limits = limits(65); }, "at most 64 country rate-limit overrides"},
        {"override without country", [](Settings& s) { s.country_limits = {CountryLimit{}}; }, kCodeError},
        {"duplicate override", [](Settings& s) { s.country_limits = {{" fr ", 1, 1, 0}, {"FR", 1, 1, 0}}; },
         "duplicate country rate-limit override"},
        {"override requests 0", [](Settings& s) { s.country_limits = {{"FR", 0, 60, 30}}; },
         "rate limit requests must be 1..1000000"},
        {"override window over", [](Settings& s) { s.country_limits = {{"FR", 1, 3601, 30}}; },
         "rate limit window_seconds must be 1..3600"},
        {"override burst over", [](Settings& s) { s.country_limits = {{"FR", 1, 1, 1'000'001}}; },
         "rate limit burst must be 0..1000000"},
        {"override edges", [](Settings& s) { s.country_limits = {{"FR", 1'000'000, 3600, 1'000'000}}; }, ""},
        {"disabled record is still checked",
         [](Settings& s) {
             // `enabled` is false by default, so the other cases run on a disabled record too;
             // this one states the rule openly.
             s.enabled = false;
             s.window_seconds = 0;
         },
         "rate limit window_seconds must be 1..3600"},
    };
    for (const auto& c : cases) {
        Settings s;
        c.edit(s);
        auto result = s.validate();
        if (c.error.empty()) {
            // The streamed text is evaluated only when the expectation fails, so `error()` is not
            // called on a successful result.
            EXPECT_TRUE(result) << c.name << ": " << result.error().joined();
        } else {
            // Must be an ASSERT: the next statement reads the error, which a successful result
            // does not have.
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().message(), c.error) << c.name;
        }
    }
}

TEST(RateLimitSettings, ValidateNormalisesCodesInPlace) {
    Settings s;
    s.country_access = {rate_limit::CountryMode::block, {" de "}};
    // The code is surrounded by a space and a tab; both are trimmed before the letters are put in
    // upper case.
    s.country_limits = {{" fr\t", 5, 10, 0}};
    ASSERT_TRUE(s.validate());
    EXPECT_EQ(s.country_access.countries, std::vector<std::string>{"DE"});
    EXPECT_EQ(s.country_limits[0].country, "FR");
}

}  // namespace
