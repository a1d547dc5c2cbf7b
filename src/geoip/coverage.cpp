/*
 * Summarises a country lookup by testing whether it is a `Database`; the cast gives null for
 * another type or a null pointer, hence zero ranges.
 */
#include "geoip/coverage.h"

#include "geoip/database.h"

namespace geoip {

Coverage coverage(const CountryLookup* lookup) {
    const auto* database = dynamic_cast<const Database*>(lookup);
    Coverage out;
    out.ipv4_ranges = database ? database->ipv4_ranges() : 0;
    out.ipv6_ranges = database ? database->ipv6_ranges() : 0;
    out.loaded = database != nullptr && database->loaded();
    out.source = "ip-location-db user-country (PDDL)";
    return out;
}

}  // namespace geoip
