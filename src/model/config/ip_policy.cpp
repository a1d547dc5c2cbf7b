/*
 * Decides whether an address may be a backend target by testing it against fixed ranges. ip_policy
 * sends IPv4 and IPv4-mapped addresses to ipv4_policy and judges other IPv6 addresses itself. The
 * unconditional refusals run first, and allow_private is consulted only after them, so it cannot
 * open those ranges. IPv4 accepts what no range caught, whereas IPv6 refuses what no rule
 * accepted.
 */
#include "model/config/ip_policy.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace config {
namespace {

constexpr std::string_view kPrivateMessage = "private/loopback backend requires allow_private=true";
constexpr std::string_view kDocumentationMessage = "documentation address is not a backend";

struct V4Range {
    std::uint32_t network;
    unsigned prefix;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

bool in(std::uint32_t address, V4Range range) {
    // A prefix of 0 would shift a 32-bit value by 32, which is undefined, so it is answered before
    // the mask is built.
    if (range.prefix == 0) return true;
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - range.prefix);
    return (address & mask) == (range.network & mask);
}

constexpr std::array<V4Range, 3> kDocumentation = {
    {{v4(192, 0, 2, 0), 24}, {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24}}};
constexpr std::array<V4Range, 4> kPrivate = {
    {{v4(10, 0, 0, 0), 8}, {v4(172, 16, 0, 0), 12}, {v4(192, 168, 0, 0), 16}, {v4(127, 0, 0, 0), 8}}};

// The first `bits` bits of the IPv6 address equal those of `prefix` (given as 16-bit groups).
bool in_v6(const std::array<std::uint16_t, 8>& groups, std::array<std::uint16_t, 8> prefix, unsigned bits) {
    for (std::size_t i = 0; i < 8 && bits > 0; ++i) {
        // Whole groups are compared until fewer than 16 bits remain: a length of 10 compares the
        // first group under the mask 0xffc0, a length of 32 compares two full groups.
        const unsigned take = bits >= 16 ? 16 : bits;
        const std::uint16_t mask = static_cast<std::uint16_t>(0xffffu << (16 - take));
        if ((groups[i] & mask) != (prefix[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

}  // namespace

base::Status ipv4_policy(const net::IpAddress& address, bool allow_private) {
    const auto& b = address.bytes;
    const std::uint32_t ip = v4(b[0], b[1], b[2], b[3]);
    // The open upper bound takes in multicast and everything above it, up to 255.255.255.255.
    if (in(ip, {v4(0, 0, 0, 0), 8}) || ip >= v4(224, 0, 0, 0)) {
        return base::fail("unspecified/reserved/multicast target blocked");
    }
    if (in(ip, {v4(169, 254, 0, 0), 16})) return base::fail("link-local and metadata targets are blocked");
    if (in(ip, {v4(100, 64, 0, 0), 10})) return base::fail("shared-address/metadata range is blocked");
    if (in(ip, {v4(198, 18, 0, 0), 15})) return base::fail("benchmark range is blocked");
    for (const auto& range : kDocumentation) {
        if (in(ip, range)) return base::fail(std::string(kDocumentationMessage));
    }
    if (allow_private) return {};
    for (const auto& range : kPrivate) {
        if (in(ip, range)) return base::fail(std::string(kPrivateMessage));
    }
    return {};
}

base::Status ip_policy(const net::IpAddress& address, bool allow_private) {
    if (address.is_v4()) return ipv4_policy(address, allow_private);
    if (auto mapped = address.to_ipv4_mapped()) return ipv4_policy(*mapped, allow_private);

    const auto groups = address.groups();
    if (address.is_unspecified() || in_v6(groups, {0xff00}, 8))
        return base::fail("unspecified/multicast target blocked");
    if (in_v6(groups, {0xfe80}, 10)) return base::fail("IPv6 link-local targets are blocked");
    if (in_v6(groups, {0x2001, 0x0db8}, 32)) return base::fail(std::string(kDocumentationMessage));
    // 2000::/3 spans 2000 to 3fff in the first group. The two exceptions inside it match no later
    // rule and end at the final refusal. The documentation range also lies inside it and must be
    // refused earlier.
    if (in_v6(groups, {0x2000}, 3) && !in_v6(groups, {0x2001, 0x0000}, 32) && !in_v6(groups, {0x2002}, 16)) {
        return {};
    }
    if (in_v6(groups, {0xfc00}, 7) || address.is_loopback()) {
        if (allow_private) return {};
        return base::fail(std::string(kPrivateMessage));
    }
    return base::fail("special IPv6 target blocked");
}

}  // namespace config
