/*
 * Range-checks a rate-limit record and rewrites its country codes in normalised form. The shared
 * limits come first, then the country policy, then the overrides one by one, and the first failure
 * ends the run.
 */
#include "model/rate_limit/settings.h"

#include <algorithm>

namespace rate_limit {
namespace {

base::Status validate_limits(std::uint32_t requests, std::uint64_t window_seconds, std::uint32_t burst) {
    if (requests < 1 || requests > kMaxRequests) return base::fail("rate limit requests must be 1..1000000");
    if (window_seconds < 1 || window_seconds > kMaxWindowSeconds) {
        return base::fail("rate limit window_seconds must be 1..3600");
    }
    if (burst > kMaxBurst) return base::fail("rate limit burst must be 0..1000000");
    return {};
}

}  // namespace

base::Status Settings::validate() {
    ZG_TRY_STATUS(validate_limits(requests, window_seconds, burst));
    ZG_TRY_STATUS(country_access.validate());
    if (country_limits.size() > kMaxCountryLimits) return base::fail("at most 64 country rate-limit overrides");
    for (std::size_t i = 0; i < country_limits.size(); ++i) {
        auto& entry = country_limits[i];
        // Stored before the duplicate test, so a failure from here on leaves this entry and the
        // earlier ones rewritten.
        entry.country = ZG_TRY(normalize_country(entry.country));
        // Only entries before this one are compared. They are already normalised, so two spellings
        // of one code collide.
        const auto earlier = country_limits.begin() + static_cast<std::ptrdiff_t>(i);
        if (std::any_of(country_limits.begin(), earlier,
                        [&](const CountryLimit& other) { return other.country == entry.country; })) {
            return base::fail("duplicate country rate-limit override");
        }
        ZG_TRY_STATUS(validate_limits(entry.requests, entry.window_seconds, entry.burst));
    }
    return {};
}

}  // namespace rate_limit
