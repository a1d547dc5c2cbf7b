// The backend address classes: every row of both tables at its edges, with and without
// allow_private.

#include <string>

#include <gtest/gtest.h>

#include "model/config/ip_policy.h"

namespace {

// Matches the empty string that verdict() returns when the policy accepts an address.
constexpr const char* kOk = "";
constexpr const char* kReserved = "unspecified/reserved/multicast target blocked";
constexpr const char* kLinkLocal = "link-local and metadata targets are blocked";
constexpr const char* kShared = "shared-address/metadata range is blocked";
constexpr const char* kBenchmark = "benchmark range is blocked";
constexpr const char* kDocumentation = "documentation address is not a backend";
// The one refusal that allow_private lifts; rows expecting any other message expect it in both
// columns.
constexpr const char* kPrivate = "private/loopback backend requires allow_private=true";
// IPv6 has its own wording for this class, so these rows also show which family's rules gave the
// answer.
constexpr const char* kV6Unspecified = "unspecified/multicast target blocked";
constexpr const char* kV6LinkLocal = "IPv6 link-local targets are blocked";
constexpr const char* kSpecial = "special IPv6 target blocked";

std::string verdict(const char* text, bool allow_private) {
    auto address = net::parse_ip_address(text);
    // EXPECT is used because ASSERT cannot return from a function with a result. The text returned
    // on the next line equals no expected verdict, so a row that fails to parse cannot pass by
    // accident.
    EXPECT_TRUE(address) << text;
    if (!address) return "unparsed";
    auto status = config::ip_policy(*address, allow_private);
    return status ? "" : status.error().message();
}

TEST(IpPolicy, Table) {
    const struct {
        const char* address;
        const char* without_private;
        const char* with_private;
    } cases[] = {
        {"0.0.0.0", kReserved, kReserved},
        {"0.255.255.255", kReserved, kReserved},
        {"1.0.0.0", kOk, kOk},
        {"223.255.255.255", kOk, kOk},
        {"224.0.0.0", kReserved, kReserved},
        {"240.0.0.1", kReserved, kReserved},
        {"255.255.255.255", kReserved, kReserved},
        {"169.254.169.254", kLinkLocal, kLinkLocal},
        {"169.253.255.255", kOk, kOk},
        {"100.63.255.255", kOk, kOk},
        {"100.64.0.1", kShared, kShared},
        {"100.127.255.255", kShared, kShared},
        {"100.128.0.1", kOk, kOk},
        {"198.17.255.255", kOk, kOk},
        {"198.18.0.0", kBenchmark, kBenchmark},
        {"198.19.255.255", kBenchmark, kBenchmark},
        {"198.20.0.0", kOk, kOk},
        {"192.0.2.1", kDocumentation, kDocumentation},
        {"198.51.100.7", kDocumentation, kDocumentation},
        {"203.0.113.255", kDocumentation, kDocumentation},
        {"192.0.0.8", kOk, kOk},
        {"10.0.0.1", kPrivate, kOk},
        {"172.15.255.255", kOk, kOk},
        {"172.16.0.1", kPrivate, kOk},
        {"172.31.255.255", kPrivate, kOk},
        {"172.32.0.0", kOk, kOk},
        {"192.168.1.1", kPrivate, kOk},
        {"127.0.0.1", kPrivate, kOk},
        {"127.255.255.254", kPrivate, kOk},
        {"8.8.8.8", kOk, kOk},
        // IPv4-mapped IPv6 follows the IPv4 rules.
        {"::ffff:10.1.2.3", kPrivate, kOk},
        {"::ffff:169.254.1.1", kLinkLocal, kLinkLocal},
        {"::ffff:8.8.8.8", kOk, kOk},
        {"::", kV6Unspecified, kV6Unspecified},
        {"ff02::1", kV6Unspecified, kV6Unspecified},
        {"fe80::1", kV6LinkLocal, kV6LinkLocal},
        {"febf::1", kV6LinkLocal, kV6LinkLocal},
        {"fec0::1", kSpecial, kSpecial},
        {"2001:db8::1", kDocumentation, kDocumentation},
        {"2001::1", kSpecial, kSpecial},
        {"2001:db9::1", kOk, kOk},
        {"2002::1", kSpecial, kSpecial},
        {"2003::1", kOk, kOk},
        {"2606:4700::1111", kOk, kOk},
        {"3fff:ffff::1", kOk, kOk},
        {"4000::1", kSpecial, kSpecial},
        {"fd00::1", kPrivate, kOk},
        {"fc00::1", kPrivate, kOk},
        {"::1", kPrivate, kOk},
        {"::2", kSpecial, kSpecial},
        {"64:ff9b::1.2.3.4", kSpecial, kSpecial},
    };
    // Both settings are tried for each address, so a rule that allow_private must not relax is
    // checked just as firmly as one it must.
    for (const auto& c : cases) {
        EXPECT_EQ(verdict(c.address, false), c.without_private) << c.address;
        EXPECT_EQ(verdict(c.address, true), c.with_private) << c.address << " with allow_private";
    }
}

}  // namespace
