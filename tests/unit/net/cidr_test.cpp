/*
 * Runs tables of texts through the CIDR parser and the containment check. The first table settles
 * which spellings are accepted and what prefix length comes out. The second parses a network and
 * an address separately, then asks whether the one holds the other, at the edges of a range and
 * across IPv4 and IPv6.
 */
#include "net/cidr.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ParseCidr, Table) {
    struct Case {
        std::string text;
        bool ok;
        // Has a default so that refused rows can leave it out; it is read only where ok is true.
        unsigned prefix = 0;
    };
    const std::vector<Case> cases = {
        {"10.0.0.0/8", true, 8},
        {"10.1.2.3/8", true, 8},
        {"0.0.0.0/0", true, 0},
        {"1.2.3.4/32", true, 32},
        {"::/0", true, 0},
        {"2001:db8::/128", true, 128},
        {"::ffff:1.2.3.4/96", true, 96},
        {"10.0.0.0", false},
        {"10.0.0.0/", false},
        {"10.0.0.0/33", false},
        {"::/129", false},
        {"10.0.0.0/-1", false},
        {"10.0.0.0/+8", false},
        {"10.0.0.0/8/8", false},
        {" 10.0.0.0/8", false},
        {"10.0.0.0/8 ", false},
        {"10.0.0.0 /8", false},
        {"[::1]/128", false},
        {"/8", false},
        {"10.0.0.0/0008", false},
    };
    for (const auto& c : cases) {
        auto cidr = net::parse_cidr(c.text);
        // A fatal check, because the line below dereferences the result and needs a value there.
        ASSERT_EQ(cidr.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(cidr->prefix_length, c.prefix) << c.text;
        }
    }
}

TEST(CidrContains, BoundariesAndFamilies) {
    struct Case {
        const char* network;
        const char* address;
        bool inside;
    };
    const std::vector<Case> cases = {
        {"10.0.0.0/8", "10.0.0.0", true},
        {"10.0.0.0/8", "10.255.255.255", true},
        {"10.0.0.0/8", "9.255.255.255", false},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"10.1.2.3/8", "10.200.0.1", true},
        {"192.0.2.64/26", "192.0.2.127", true},
        {"192.0.2.64/26", "192.0.2.128", false},
        {"0.0.0.0/0", "255.255.255.255", true},
        {"1.2.3.4/32", "1.2.3.4", true},
        {"1.2.3.4/32", "1.2.3.5", false},
        {"0.0.0.0/0", "::", false},
        {"::/0", "0.0.0.0", false},
        {"::/0", "::ffff:1.2.3.4", true},
        {"2001:db8::/33", "2001:db8:7fff::1", true},
        {"2001:db8::/33", "2001:db8:8000::", false},
        {"::1/128", "::1", true},
        {"::1/128", "::2", false},
    };
    for (const auto& c : cases) {
        const auto cidr = net::parse_cidr(c.network);
        const auto address = net::parse_ip_address(c.address);
        ASSERT_TRUE(cidr && address) << c.network << " " << c.address;
        EXPECT_EQ(cidr->contains(*address), c.inside) << c.network << " " << c.address;
    }
}

}  // namespace
