#pragma once
// IP networks in CIDR notation ("10.0.0.0/8", "2001:db8::/32") and membership tests.

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "net/address.h"

namespace net {

struct Cidr {
    // The address as written: host bits are kept and ignored by `contains`.
    IpAddress address;
    std::uint8_t prefix_length = 0;

    // True when `ip` has the network's family and agrees with it on the first
    // `prefix_length` bits. No family conversion: an IPv4-mapped IPv6 address is IPv6 here.
    bool contains(const IpAddress& ip) const;

    friend bool operator==(const Cidr&, const Cidr&) = default;
};

// "<address>/<prefix length>": an address as `parse_ip_address` reads it, "/" and 1..3 decimal
// digits, at most 32 for IPv4 and 128 for IPv6. The prefix length is mandatory; nothing
// (white space included) may surround the text.
base::Result<Cidr> parse_cidr(std::string_view text);

}  // namespace net
