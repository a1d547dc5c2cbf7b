/*
 * Checks which rule lists compile and how the compiled list then judges client addresses. The
 * compile tests call compile() directly and compare error messages exactly; the allow tests get
 * their list from compiled() and pass it to expect_table(), which asks allows() about each client.
 * The rules they pin are that a matching deny beats a matching allow, that the default decides
 * when nothing matches, and that an IPv4-mapped IPv6 client is judged as IPv4.
 */
#include "model/acl/acl.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using acl::Action;

// Uses EXPECT rather than ASSERT because a gtest ASSERT cannot be used in a function that returns
// a value. A text that fails to parse is reported, and a default address is returned so the caller
// can go on.
net::IpAddress ip(const char* text) {
    auto address = net::parse_ip_address(text);
    EXPECT_TRUE(address) << text;
    return address.value_or(net::IpAddress{});
}

acl::CompiledAcl compiled(Action default_action, std::vector<acl::Rule> rules) {
    auto result = acl::Acl{default_action, std::move(rules)}.compile();
    EXPECT_TRUE(result) << (result ? "" : result.error().joined());
    // After a failed compile an empty CompiledAcl is returned, so the checks that follow may fail
    // as well; the first failure reported is the one to look at.
    return result.value_or(acl::CompiledAcl{});
}

struct CompileCase {
    std::string network;
    std::string error;  // empty: accepted
};

TEST(AclCompile, NetworkTextTable) {
    // One message covers every syntax problem: a bare address is not taken as a /32, surrounding
    // spaces are not trimmed, and a prefix may not exceed 32 for IPv4 or 128 for IPv6.
    const std::string cidr_error = "ACL requires an IPv4/IPv6 CIDR";
    const std::string mapped_error = "use IPv4 CIDR instead of IPv4-mapped IPv6 in ACL rules";
    const std::vector<CompileCase> cases = {
        {"10.0.0.0/8", ""},
        {"10.1.2.3/8", ""},
        {"0.0.0.0/0", ""},
        {"192.0.2.1/32", ""},
        {"::/0", ""},
        {"2001:db8::/32", ""},
        {"2001:db8::1/128", ""},
        {"::1.2.3.4/128", ""},  // IPv4-compatible, not mapped
        {"10.0.0.1", cidr_error},
        {" 10.0.0.0/8", cidr_error},
        {"10.0.0.0/8 ", cidr_error},
        {"10.0.0.0/33", cidr_error},
        {"2001:db8::/129", cidr_error},
        {"10.0.0.0/", cidr_error},
        {"10.0.0.0/x", cidr_error},
        {"10.0.0/8", cidr_error},
        {"", cidr_error},
        {"example.com/8", cidr_error},
        {"::ffff:10.0.0.0/104", mapped_error},
        {"::ffff:0:0/96", mapped_error},
        {"::ffff:0.0.0.0/0", mapped_error},
    };
    for (const auto& c : cases) {
        // Each network is compiled alone in its own list, so an error can only belong to the row
        // being tested.
        auto result = acl::Acl{Action::deny, {{c.network, Action::allow}}}.compile();
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.network << ": " << result.error().joined();
        } else {
            // Has to be an ASSERT, since the next line reads the error, which exists only after a
            // refusal. It also means that a wrongly accepted network ends the test and skips the
            // rows after it.
            ASSERT_FALSE(result) << c.network;
            EXPECT_EQ(result.error().message(), c.error) << c.network;
        }
    }
}

TEST(AclCompile, CidrRefusalCarriesTheParserErrorAsCause) {
    auto result = acl::Acl{Action::deny, {{"10.0.0.1", Action::allow}}}.compile();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "ACL requires an IPv4/IPv6 CIDR");
    // Only the number of causes is pinned, so the parser's own wording can change without breaking
    // this test.
    EXPECT_EQ(result.error().causes().size(), 1u);
}

TEST(AclCompile, RuleCountLimitIsCheckedBeforeAnyNetwork) {
    // Exactly at the limit, and all 128 rules are identical: duplicates are accepted and each one
    // counts.
    std::vector<acl::Rule> rules(128, acl::Rule{"10.0.0.0/8", Action::allow});
    EXPECT_TRUE((acl::Acl{Action::deny, rules}.compile()));

    // One rule over the limit, and none of the networks can be parsed. Getting the count message
    // instead of the CIDR one proves the count is tested first.
    rules.assign(129, acl::Rule{"not a network", Action::allow});
    auto result = acl::Acl{Action::deny, rules}.compile();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "ACL supports at most 128 rules");
}

TEST(AclCompile, NetworkLengthLimit) {
    // 64 bytes reach the parser (and fail there); 65 bytes are refused for their length first.
    const std::string sixty_four = "10.0.0.0/8" + std::string(54, 'x');
    ASSERT_EQ(sixty_four.size(), 64u);
    auto at_limit = acl::Acl{Action::deny, {{sixty_four, Action::allow}}}.compile();
    ASSERT_FALSE(at_limit);
    EXPECT_EQ(at_limit.error().message(), "ACL requires an IPv4/IPv6 CIDR");

    auto too_long = acl::Acl{Action::deny, {{sixty_four + "x", Action::allow}}}.compile();
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message(), "ACL network is too long");

    // The longest IPv6 text form is well inside the limit.
    EXPECT_TRUE((acl::Acl{Action::deny, {{"0000:0000:0000:0000:0000:ffff:255.255.255.255/128", Action::deny}}}
                     .compile()
                     .error()
                     .message() == "use IPv4 CIDR instead of IPv4-mapped IPv6 in ACL rules"));
    // Six four-digit groups with their colons take 30 characters, the dotted part 15 and "/128" 4,
    // which is 49 of the 64 allowed.
    EXPECT_TRUE(
        (acl::Acl{Action::deny, {{"2001:0db8:0000:0000:0000:0000:255.255.255.255/128", Action::deny}}}.compile()));
}

// Rules are checked in list order. The first is valid, the second is mapped and the third is
// unparseable, so the mapped message shows that checking stopped at the second.
TEST(AclCompile, FirstFailingRuleDecides) {
    auto result =
        acl::Acl{Action::deny, {{"10.0.0.0/8", Action::allow}, {"::ffff:0:0/96", Action::deny}, {"bad", Action::deny}}}
            .compile();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "use IPv4 CIDR instead of IPv4-mapped IPv6 in ACL rules");
}

struct AllowCase {
    const char* client;
    bool allowed;
};

// Uses EXPECT, so one wrong answer does not hide the others; the name tells apart the several
// tables a test may run.
void expect_table(const acl::CompiledAcl& list, const std::vector<AllowCase>& cases, const char* name) {
    for (const auto& c : cases) EXPECT_EQ(list.allows(ip(c.client)), c.allowed) << name << ": " << c.client;
}

TEST(AclAllows, EmptyListsFollowTheDefault) {
    expect_table(compiled(Action::deny, {}), {{"192.0.2.1", false}, {"2001:db8::1", false}}, "{}");
    expect_table(compiled(Action::allow, {}), {{"192.0.2.1", true}, {"2001:db8::1", true}}, "default allow");
}

TEST(AclAllows, DenyWinsWhateverTheOrder) {
    const std::vector<AllowCase> cases = {{"10.1.2.3", false}, {"10.2.0.1", true}, {"192.0.2.1", true}};
    expect_table(compiled(Action::allow, {{"10.0.0.0/8", Action::allow}, {"10.1.0.0/16", Action::deny}}), cases,
                 "allow first");
    expect_table(compiled(Action::allow, {{"10.1.0.0/16", Action::deny}, {"10.0.0.0/8", Action::allow}}), cases,
                 "deny first");
}

TEST(AclAllows, AllowRuleWithDefaultDeny) {
    expect_table(compiled(Action::deny, {{"10.0.0.0/8", Action::allow}}),
                 {{"10.9.9.9", true}, {"10.255.255.255", true}, {"11.0.0.0", false}, {"192.0.2.1", false}},
                 "allow 10/8");
}

TEST(AclAllows, FamiliesAreJudgedSeparately) {
    const auto list = compiled(
        Action::deny, {{"10.0.0.0/8", Action::allow}, {"0.0.0.0/0", Action::deny}, {"2001:db8::/32", Action::allow}});
    // The IPv4 deny-all refuses every IPv4 client, including a mapped one.
    expect_table(list, {{"10.1.2.3", false}, {"::ffff:10.1.2.3", false}, {"2001:db8::1", true}, {"2001:db9::1", false}},
                 "mixed");

    expect_table(compiled(Action::allow, {{"0.0.0.0/0", Action::deny}}),
                 {{"192.0.2.1", false}, {"::ffff:192.0.2.1", false}, {"2001:db8::1", true}, {"::1.2.3.4", true}},
                 "deny all IPv4");

    expect_table(compiled(Action::deny, {{"10.0.0.0/8", Action::allow}}),
                 {{"::ffff:10.1.2.3", true}, {"::10.1.2.3", false}}, "mapped vs compatible");

    // An allow for ::/0 therefore does not admit everybody: a mapped client is held against IPv4
    // rules only, finds none here and falls to the default deny.
    expect_table(compiled(Action::deny, {{"::/0", Action::allow}}), {{"::ffff:10.1.2.3", false}, {"::1", true}},
                 "IPv6 rules never match mapped clients");
}

TEST(AclAllows, HostBitsInTheWrittenAddressAreIgnored) {
    expect_table(compiled(Action::deny, {{"10.1.2.3/8", Action::allow}}),
                 {{"10.0.0.0", true}, {"10.255.255.255", true}, {"9.255.255.255", false}, {"11.0.0.0", false}},
                 "10.1.2.3/8");
    // A /120 leaves 8 host bits, so 2001:db8::ff covers 2001:db8:: up to 2001:db8::ff. 1ff sets a
    // ninth bit and falls outside.
    expect_table(compiled(Action::deny, {{"2001:db8::ff/120", Action::allow}}),
                 {{"2001:db8::", true}, {"2001:db8::1ff", false}}, "IPv6 /120");
    // A /27 splits the last byte into blocks of 32. 77 falls in the block from 64 to 95, so both
    // ends are allowed and their neighbours 63 and 96 are not.
    expect_table(compiled(Action::deny, {{"192.0.2.77/27", Action::allow}}),
                 {{"192.0.2.64", true}, {"192.0.2.95", true}, {"192.0.2.63", false}, {"192.0.2.96", false}},
                 "/27 boundaries");
}

}  // namespace
