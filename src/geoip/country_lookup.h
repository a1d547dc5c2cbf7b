#pragma once
// What the access gates need of the GeoIP country database: the country of a client address.

#include <optional>
#include <string>

#include "net/address.h"

namespace geoip {

class CountryLookup {
public:
    virtual ~CountryLookup();

    // The client's country as two upper-case ASCII letters, or nothing when no range covers the
    // address. An IPv4-mapped IPv6 address is looked up as its IPv4 address. Never fails.
    virtual std::optional<std::string> country(const net::IpAddress& address) const = 0;
};

}  // namespace geoip
