/*
 * Tests country rules from the single code up to the decision about a client. Codes are normalised
 * first, validation then applies this to a whole policy and rewrites its list, and the decision
 * compares a looked-up country with that list. The last test joins these parts with an in-memory
 * lookup and asks two policies in turn, the profile's and then the vhost's. An unknown country
 * runs through all of it as an empty optional, which an allow list refuses and a block list lets
 * pass.
 */
#include "model/rate_limit/country_access.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geoip/country_lookup.h"

namespace {

using rate_limit::CountryAccess;
using rate_limit::CountryMode;

// One text covers wrong length, wrong characters and malformed bytes, so callers cannot tell these
// apart by the message.
const std::string kCodeError = "country must use a two-letter ISO 3166-1 alpha-2 code";

TEST(NormalizeCountry, Table) {
    struct Case {
        std::string input;
        std::string expected;  // empty: refused with the code message
    };
    // White space is trimmed at both ends, then exactly two ASCII letters must remain, and they
    // are raised to upper case. Only the shape is judged: XX passes though it names no country. An
    // accented letter takes two bytes, yet a pair of them is refused like any other non-ASCII
    // text.
    const std::vector<Case> cases = {
        {"US", "US"},
        {" us", "US"},
        {"Us", "US"},
        {"de\t\n", "DE"},
        {"XX", "XX"},
        {"\xc2\xa0"
         "fr\xe3\x80\x80",
         "FR"},  // Unicode white space is trimmed too
        {"usa", ""},
        {"U", ""},
        {"", ""},
        {"1A", ""},
        {"u s", ""},
        {"\xc3\xa9\xc3\xa9", ""},
        {"A-", ""},
        {"   ", ""},
        {"\x80US", ""},
        {"US\xe2\x80", ""},
        {"\xff", ""},
        // Malformed UTF-8 is never white space: an overlong space or a lead byte followed by a
        // plain space is not trimmed.
        {"US\xc0\xa0", ""},
        {"\xe0\x80\xa0US", ""},
        {"\xc2 us", ""},
    };
    for (const auto& c : cases) {
        auto result = rate_limit::normalize_country(c.input);
        if (c.expected.empty()) {
            ASSERT_FALSE(result) << c.input;
            EXPECT_EQ(result.error().message(), kCodeError) << c.input;
        } else {
            ASSERT_TRUE(result) << c.input;
            EXPECT_EQ(*result, c.expected) << c.input;
        }
    }
}

TEST(CountryAccessValidate, Table) {
    struct Case {
        CountryAccess policy;
        std::string error;  // empty: accepted
    };
    std::vector<std::string> max(128);
    // Fills the list with distinct codes by counting in base 26: index 0 gives Aa, 27 gives Bb and
    // the last, 127, gives Ex. Normalising raises the second letter without making two codes
    // equal.
    for (std::size_t i = 0; i < max.size(); ++i) {
        max[i] = {static_cast<char>('A' + i / 26), static_cast<char>('a' + i % 26)};
    }
    auto over = max;
    // The 129th entry is also malformed, so getting the message about the count proves that the
    // count is checked first.
    over.push_back("not even checked");

    // Codes are checked in every mode, even off, which on the other hand may have an empty list.
    // Duplicates are found after normalising, so "us" and " US" collide. In the list DE, usa, DE
    // the bad code is reported, because the entries are taken in order and the repeat comes later.
    const std::vector<Case> cases = {
        {{}, ""},
        {{CountryMode::off, {}}, ""},
        {{CountryMode::off, {"de"}}, ""},
        {{CountryMode::allow, {"de"}}, ""},
        {{CountryMode::block, max}, ""},
        {{CountryMode::block, over}, "country access list allows at most 128 countries"},
        {{CountryMode::allow, {}}, "country allow/block mode requires at least one country"},
        {{CountryMode::block, {}}, "country allow/block mode requires at least one country"},
        {{CountryMode::allow, {"us", " US"}}, "duplicate country access rule"},
        {{CountryMode::allow, {"DE", "usa", "DE"}}, kCodeError},
        {{CountryMode::off, {"1A"}}, kCodeError},
    };
    // Each case is copied because validate may rewrite the policy it is called on.
    for (auto c : cases) {
        auto result = c.policy.validate();
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error().joined();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), c.error);
        }
    }
}

TEST(CountryAccessValidate, CodesAreRewrittenInPlace) {
    // Validation leaves the list trimmed and in upper case but keeps its order, so DE stays ahead
    // of AT.
    CountryAccess policy{CountryMode::allow, {" de", "At\t"}};
    ASSERT_TRUE(policy.validate());
    EXPECT_EQ(policy.countries, (std::vector<std::string>{"DE", "AT"}));
}

TEST(CountryAccessAllows, DecisionTable) {
    struct Case {
        CountryMode mode;
        std::optional<std::string> country;
        bool allowed;
    };
    // The listed code is DE throughout, and the asked country may come in any case. A value of the
    // wrong length, DEU or D, matches nothing, which an allow list treats as a refusal.
    const std::vector<Case> cases = {
        {CountryMode::off, "DE", true},
        {CountryMode::off, "FR", true},
        {CountryMode::off, std::nullopt, true},
        {CountryMode::block, "DE", false},
        {CountryMode::block, "de", false},
        {CountryMode::block, "FR", true},
        {CountryMode::block, std::nullopt, true},
        {CountryMode::allow, "DE", true},
        {CountryMode::allow, "dE", true},
        {CountryMode::allow, "FR", false},
        {CountryMode::allow, std::nullopt, false},
        {CountryMode::allow, "DEU", false},
        {CountryMode::allow, "D", false},
    };
    for (const auto& c : cases) {
        const CountryAccess policy{c.mode, {"DE"}};
        std::optional<std::string_view> country;
        // The view points into the string held by the case, which outlives the call.
        if (c.country) country = *c.country;
        EXPECT_EQ(policy.allows(country), c.allowed) << static_cast<int>(c.mode) << " " << c.country.value_or("<none>");
    }
}

// A database stand-in: exact addresses to countries.
class FakeLookup : public geoip::CountryLookup {
public:
    explicit FakeLookup(std::map<std::string, std::string> table) : table_(std::move(table)) {}
    std::optional<std::string> country(const net::IpAddress& address) const override {
        const auto v4 = address.to_ipv4_mapped().value_or(address);
        // The table is searched by text, so its keys must be spelled the way net::to_string writes
        // an address.
        auto it = table_.find(net::to_string(v4));
        if (it == table_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::map<std::string, std::string> table_;
};

// The pipeline's order: one lookup, then the profile's policy, then the vhost's own.
bool admitted(const geoip::CountryLookup& lookup, const CountryAccess& profile, const CountryAccess& vhost,
              const char* client) {
    // The parse result is used unchecked, so client must be a valid address literal.
    const auto country = lookup.country(*net::parse_ip_address(client));
    std::optional<std::string_view> code;
    if (country) code = *country;
    // The vhost is asked only if the profile admits the client, and both must agree. A vhost can
    // narrow the profile's decision but never widen it.
    return profile.allows(code) && vhost.allows(code);
}

TEST(CountryAccessAllows, ProfileAndVhostPoliciesAgainstALookup) {
    const FakeLookup lookup({{"192.0.2.1", "DE"}, {"192.0.2.2", "FR"}, {"2001:db8::1", "DE"}});
    const CountryAccess off{};
    const CountryAccess allow_de{CountryMode::allow, {"DE"}};
    const CountryAccess block_de{CountryMode::block, {"DE"}};

    struct Case {
        // The policies are held by reference, so they must be declared before the table and
        // outlive it.
        const CountryAccess& profile;
        const CountryAccess& vhost;
        const char* client;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {allow_de, off, "192.0.2.1", true},       {allow_de, off, "::ffff:192.0.2.1", true},
        {allow_de, off, "2001:db8::1", true},     {allow_de, off, "192.0.2.2", false},
        {allow_de, off, "198.51.100.1", false},  // no country: allow lists fail closed
        {off, block_de, "192.0.2.1", false},      {off, block_de, "198.51.100.1", true},
        {allow_de, block_de, "192.0.2.1", false},  // refused by the vhost
        {allow_de, block_de, "192.0.2.2", false},  // refused by the profile
        {off, off, "198.51.100.1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(admitted(lookup, c.profile, c.vhost, c.client), c.admitted) << c.client;

    // Without a database no address has a country.
    const FakeLookup empty({});
    // With no country for anyone, an allow list shuts out even an address that the filled table
    // knows as DE, while a block list admits it.
    EXPECT_FALSE(admitted(empty, off, allow_de, "192.0.2.1"));
    EXPECT_TRUE(admitted(empty, off, block_de, "192.0.2.1"));
}

}  // namespace
