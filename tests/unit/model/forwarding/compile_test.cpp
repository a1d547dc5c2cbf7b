// Compiling the `forwarding` section into trusted networks, and the membership test.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/forwarding/cloudflare.h"
#include "model/forwarding/settings.h"
#include "net/address.h"

namespace {

// A parse failure is recorded but does not stop the test. The fallback is a default-constructed
// address, so value_or avoids reading an empty result.
net::IpAddress ip(std::string_view text) {
    auto address = net::parse_ip_address(text);
    EXPECT_TRUE(address) << text;
    return address.value_or(net::IpAddress{});
}

std::vector<std::string> valid_entries(std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back("10." + std::to_string(i) + ".0.0/16");
    return out;
}

// The error list holds the full expected chain, outer message first and the parser's own reason
// after it.
struct CompileCase {
    const char* name;
    std::vector<std::string> entries;
    std::vector<std::string> error;  // empty: compiles
};

TEST(ForwardingCompile, Table) {
    // The count check runs before any parsing, so 33 junk entries report the limit and not a
    // syntax error. The length cases add up as 56 ones plus the 8 characters of ".0.0.0/8" for 64,
    // and 57 plus 8 for 65. The longest real text is 30 + 15 + 4 = 49 characters. Only a /0 prefix
    // counts as trusting everything, so the two /1 halves compile although together they cover all
    // of IPv4.
    const std::vector<CompileCase> cases = {
        {"empty", {}, {}},
        {"32 entries", valid_entries(32), {}},
        {"33 entries", valid_entries(33), {"at most 32 trusted proxy CIDRs"}},
        {"33 bad entries: count first", std::vector<std::string>(33, "junk"), {"at most 32 trusted proxy CIDRs"}},
        {"host bits kept", {"10.1.2.3/8"}, {}},
        {"no prefix", {"10.0.0.1"}, {"invalid trusted proxy CIDR", "invalid IP address syntax"}},
        {"leading space", {" 10.0.0.0/8"}, {"invalid trusted proxy CIDR", "invalid IP address syntax"}},
        {"trailing space", {"10.0.0.0/8 "}, {"invalid trusted proxy CIDR", "invalid IP address syntax"}},
        {"prefix 33", {"10.0.0.0/33"}, {"invalid trusted proxy CIDR", "invalid IP address syntax"}},
        {"v6 prefix 129", {"2001:db8::/129"}, {"invalid trusted proxy CIDR", "invalid IP address syntax"}},
        {"v6 prefix 128", {"2001:db8::1/128"}, {}},
        {"host name", {"proxy.local/24"}, {"invalid trusted proxy CIDR", "invalid IP address syntax"}},
        {"v4 catch-all", {"0.0.0.0/0"}, {"trusting every address is not permitted; list your actual proxy networks"}},
        {"v6 catch-all", {"::/0"}, {"trusting every address is not permitted; list your actual proxy networks"}},
        {"two halves", {"0.0.0.0/1", "128.0.0.0/1"}, {}},
        {"good then bad", {"10.0.0.0/8", "10.0.0.0/x"}, {"invalid trusted proxy CIDR", "invalid IP address syntax"}},
        // No valid CIDR text reaches 64 bytes: at 64 the parser decides, at 65 the length check.
        {"64 bytes", {std::string(56, '1') + ".0.0.0/8"}, {"invalid trusted proxy CIDR", "invalid IP address syntax"}},
        {"65 bytes", {std::string(57, '1') + ".0.0.0/8"}, {"trusted proxy CIDR is too long"}},
        {"longest real text", {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255/128"}, {}},
        {"mapped v6 network", {"::ffff:10.0.0.0/104"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forwarding::Settings settings;
        settings.trusted_proxies = c.entries;
        auto compiled = settings.compile();
        if (c.error.empty()) {
            ASSERT_TRUE(compiled) << compiled.error().joined();
            // One network per entry: nothing is merged, dropped or added during compilation.
            EXPECT_EQ(compiled->trusted_proxies.size(), c.entries.size());
        } else {
            ASSERT_FALSE(compiled);
            // Comparing the whole chain pins the wrapping too, so an extra or lost layer of
            // context fails the case.
            EXPECT_EQ(compiled.error().chain(), c.error);
        }
    }
}

TEST(ForwardingCompile, KeepsOrderDuplicatesAndFlag) {
    // Aggregate initialisation depends on the member order of Settings: the networks first, then
    // the forwarded-proto flag.
    forwarding::Settings settings{{"10.0.0.0/8", "192.0.2.0/24", "10.0.0.0/8"}, true};
    auto compiled = settings.compile();
    ASSERT_TRUE(compiled);
    ASSERT_EQ(compiled->trusted_proxies.size(), 3u);
    EXPECT_EQ(compiled->trusted_proxies[1].prefix_length, 24);
    // The first and third entries are the same text, so equality here together with the size of 3
    // shows that duplicates survive in place.
    EXPECT_EQ(compiled->trusted_proxies[0], compiled->trusted_proxies[2]);
    EXPECT_TRUE(compiled->trust_forwarded_proto);
}

struct TrustCase {
    std::vector<std::string> networks;
    const char* address;
    bool trusted;
};

TEST(ForwardingTrusted, Table) {
    const std::vector<TrustCase> cases = {
        {{}, "10.0.0.1", false},
        {{}, "::1", false},
        {{"10.1.2.3/8"}, "10.0.0.0", true},
        {{"10.1.2.3/8"}, "10.255.255.255", true},
        {{"10.1.2.3/8"}, "11.0.0.0", false},
        {{"10.1.2.3/8"}, "9.255.255.255", false},
        {{"10.0.0.0/8"}, "::ffff:10.0.0.2", true},
        {{"::ffff:10.0.0.0/104"}, "::ffff:10.0.0.2", false},
        {{"::ffff:10.0.0.0/104"}, "10.0.0.2", false},
        {{"2001:db8::/32"}, "2001:db8::1", true},
        {{"2001:db8::/32"}, "2001:db9::1", false},
        {{"10.0.0.0/8", "2001:db8::/32"}, "2001:db8:ffff::", true},
        {{"0.0.0.0/1", "128.0.0.0/1"}, "255.255.255.255", true},
        {{"0.0.0.0/1", "128.0.0.0/1"}, "::", false},
        {{"192.0.2.7/32"}, "192.0.2.7", true},
        {{"192.0.2.7/32"}, "192.0.2.8", false},
        {{"192.0.2.0/25"}, "192.0.2.127", true},
        {{"192.0.2.0/25"}, "192.0.2.128", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        forwarding::Settings settings;
        settings.trusted_proxies = c.networks;
        auto compiled = settings.compile();
        ASSERT_TRUE(compiled);
        EXPECT_EQ(compiled->trusted(ip(c.address)), c.trusted);
    }
}

TEST(CloudflareNetworks, AllTwentyTwoParseInOrder) {
    const auto& networks = forwarding::cloudflare_networks();
    ASSERT_EQ(networks.size(), 22u);
    EXPECT_EQ(net::to_string(networks.front().address), "103.21.244.0");
    EXPECT_EQ(networks.front().prefix_length, 22);
    EXPECT_EQ(net::to_string(networks[20].address), "2a06:98c0::");
    EXPECT_EQ(networks[20].prefix_length, 29);
    // Compares addresses, not contents: repeated calls must return the same list object, so
    // callers may hold on to the reference.
    EXPECT_EQ(&networks, &forwarding::cloudflare_networks());
}

}  // namespace
