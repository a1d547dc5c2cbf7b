/*
 * Holds the limits as plain values, next to the bounds that validation applies to them, and maps
 * both records to JSON keys. A record is filled first and checked afterwards by validate(), which
 * needs a mutable object because it rewrites country codes.
 */
#pragma once
// A vhost's `rate_limit` record: the fixed-window limit per client, its per-country overrides and
// the vhost's own country policy.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/schema.h"
#include "model/rate_limit/country_access.h"

namespace rate_limit {

// The messages in settings.cpp spell these bounds out as digits, so a changed constant needs its
// message changed too.
inline constexpr std::uint32_t kMaxRequests = 1'000'000;
inline constexpr std::uint64_t kMaxWindowSeconds = 3'600;
inline constexpr std::uint32_t kMaxBurst = 1'000'000;
inline constexpr std::size_t kMaxCountryLimits = 64;

// An override passes the same range check as the shared limits, and its country must be unique in
// the list once normalised.
struct CountryLimit {
    // Kept as read; validation stores the normalised code.
    std::string country;
    // These defaults repeat those of Settings and do not follow the values configured there.
    std::uint32_t requests = 120;
    std::uint64_t window_seconds = 60;
    // Zero is valid here, while requests and window_seconds start at 1.
    std::uint32_t burst = 30;

    friend bool operator==(const CountryLimit&, const CountryLimit&) = default;
};

struct Settings {
    bool enabled = false;
    std::uint32_t requests = 120;
    std::uint64_t window_seconds = 60;
    std::uint32_t burst = 30;
    CountryAccess country_access;
    // The cap of 64 keeps the pairwise duplicate scan small: at most 2016 comparisons.
    std::vector<CountryLimit> country_limits;

    // Checks every limit, disabled or not, and normalises the country codes in place.
    base::Status validate();

    friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace rate_limit

template <>
inline constexpr auto json::schema<rate_limit::CountryLimit> =
    json::record<rate_limit::CountryLimit>("CountryLimit", json::field<&rate_limit::CountryLimit::country>("country"),
                                           json::field<&rate_limit::CountryLimit::requests>("requests"),
                                           json::field<&rate_limit::CountryLimit::window_seconds>("window_seconds"),
                                           json::field<&rate_limit::CountryLimit::burst>("burst"));

template <>
inline constexpr auto json::schema<rate_limit::Settings> =
    json::record<rate_limit::Settings>("Settings", json::field<&rate_limit::Settings::enabled>("enabled"),
                                       json::field<&rate_limit::Settings::requests>("requests"),
                                       json::field<&rate_limit::Settings::window_seconds>("window_seconds"),
                                       json::field<&rate_limit::Settings::burst>("burst"),
                                       json::field<&rate_limit::Settings::country_access>("country_access"),
                                       json::field<&rate_limit::Settings::country_limits>("country_limits"));
