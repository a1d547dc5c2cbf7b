#pragma once
// What the country table in use holds, as the status document and the metrics document show it.

#include <cstdint>
#include <string>

#include "geoip/country_lookup.h"
#include "json/schema.h"

namespace geoip {

struct Coverage {
    std::uint64_t ipv4_ranges = 0;
    std::uint64_t ipv6_ranges = 0;
    // At least one range of either family.
    bool loaded = false;
    std::string source;

    friend bool operator==(const Coverage&, const Coverage&) = default;
};

// The coverage of `lookup`; a lookup that is not a loaded table (or none) has no ranges.
Coverage coverage(const CountryLookup* lookup);

}  // namespace geoip

template <>
inline constexpr auto json::schema<geoip::Coverage> = json::record<geoip::Coverage>(
    "Coverage", json::field<&geoip::Coverage::ipv4_ranges>("ipv4_ranges"),
    json::field<&geoip::Coverage::ipv6_ranges>("ipv6_ranges"), json::field<&geoip::Coverage::loaded>("loaded"),
    json::field<&geoip::Coverage::source>("source"));
