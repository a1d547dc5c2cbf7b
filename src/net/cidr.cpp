/*
 * Parses "address/length" text into a network and tests addresses against it. `contains` indexes
 * bytes by the prefix length, so it depends on the limit that `parse_cidr` sets for each family.
 */
#include "net/cidr.h"

namespace net {

bool Cidr::contains(const IpAddress& ip) const {
    if (ip.family != address.family) return false;
    std::size_t bits = prefix_length;
    std::size_t i = 0;
    for (; bits >= 8; bits -= 8, ++i) {
        if (ip.bytes[i] != address.bytes[i]) return false;
    }
    // Leaving here also keeps a /128 from reading a byte past the address.
    if (bits == 0) return true;
    // A /12 leaves 4 bits after one whole byte: 0xff << 4 cut to 8 bits is 0xf0.
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
    return (ip.bytes[i] & mask) == (address.bytes[i] & mask);
}

base::Result<Cidr> parse_cidr(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return base::fail("missing prefix length");
    auto address = parse_ip_address(text.substr(0, slash));
    if (!address) return base::fail(std::string(kInvalidIpAddress));

    const auto digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return base::fail("invalid prefix length");
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return base::fail("invalid prefix length");
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    const unsigned max = address->is_v4() ? 32 : 128;
    if (value > max) return base::fail("invalid prefix length");
    return Cidr{*address, static_cast<std::uint8_t>(value)};
}

}  // namespace net
