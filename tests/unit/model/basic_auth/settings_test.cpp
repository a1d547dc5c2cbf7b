/*
 * Checks the content rules of the basic auth record and the gate compiled from it. Compiling gives
 * a result with two levels: an error when a rule is broken, otherwise an optional that is empty
 * when the section is disabled. The tables edit a default record or pass a single name and compare
 * the error code, and the last test inspects a compiled gate.
 */
#include "model/basic_auth/settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using basic_auth::Settings;
using basic_auth::User;

// 16-byte salt (22 characters) and a 32-byte output (43 characters).
const std::string kSalt = "c29tZXNhbHRzb21lc2FsdA";
// 43 characters carry 258 bits for 256 bits of output, so two bits of the last character are spare
// and must be zero. The table's non-canonical row replaces the final o with p, which sets one of
// them, and expects a refusal.
const std::string kOutput = "u7VZnUvT3p5YRz0e5o8cK2jz8n8oN4b1mJ9eY2mQhYo";
// The parts add up to 31 + 22 + 1 + 43 = 97 bytes. This definition has to stay below the two
// strings it uses, because they are initialised in order of definition.
const std::string kHash = "$argon2id$v=19$m=19456,t=2,p=1$" + kSalt + "$" + kOutput;

User user(std::string name, std::string hash = kHash) { return {std::move(name), std::move(hash)}; }

TEST(BasicAuthSettings, DefaultRecordCompilesToNoGate) {
    const Settings s;
    EXPECT_FALSE(s.enabled);
    EXPECT_EQ(s.realm, "Restricted");
    EXPECT_TRUE(s.require_tls);
    EXPECT_FALSE(s.forward_credentials);
    EXPECT_TRUE(s.users.empty());
    auto compiled = s.compile();
    ASSERT_TRUE(compiled);
    // Success with an empty optional means that there is nothing to enforce, which differs from a
    // failed compile.
    EXPECT_FALSE(compiled->has_value());
}

TEST(BasicAuthUsername, Table) {
    struct Case {
        std::string name;
        bool ok;
    };
    // The name with an embedded NUL needs its explicit length of 3. Built from the bare literal it
    // would end at the NUL and become "a", which is a valid name.
    const std::vector<Case> cases = {
        {"alice", true},
        {"Alice Smith", true},
        {"j\xc3\xb6rg", true},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"", false},
        {"a:b", false},
        {"a\tb", false},
        {std::string("a\0b", 3), false},
        {"a\x7f", false},
        {"a\xc2\x85", false},  // U+0085
        {"a\xc2\x9f", false},  // U+009F
        {"a\xc2\xa0", true},   // U+00A0 is no control character
    };
    for (const auto& c : cases) {
        auto result = basic_auth::validate_username(c.name);
        EXPECT_EQ(result.has_value(), c.ok) << c.name;
        if (!result) {
            EXPECT_EQ(result.error().message(), "basic.invalid_username");
        }
    }
}

// The edit member is a plain function pointer, so the lambdas in the table cannot capture
// anything.
struct Case {
    const char* name;
    void (*edit)(Settings&);
    std::string error;  // empty: accepted
};

TEST(BasicAuthSettings, CompileTable) {
    // Just the first two rows enable the section, so the others show that realm, names and hashes
    // are checked while it is disabled too. The 257-byte row appends 257 - 97 = 160 characters and
    // expects the unsupported code although its prefix is the accepted one; structural faults
    // after that prefix expect the invalid code.
    const std::vector<Case> cases = {
        {"enabled with one user", [](Settings& s) { s.enabled = true, s.users = {user("alice")}; }, ""},
        {"enabled without users", [](Settings& s) { s.enabled = true; }, "basic.users_required"},
        {"disabled with empty realm", [](Settings& s) { s.realm = ""; }, "basic.invalid_realm"},
        {"realm 128", [](Settings& s) { s.realm = std::string(128, '~'); }, ""},
        {"realm 129", [](Settings& s) { s.realm = std::string(129, 'a'); }, "basic.invalid_realm"},
        {"realm quote", [](Settings& s) { s.realm = "a\"b"; }, "basic.invalid_realm"},
        {"realm backslash", [](Settings& s) { s.realm = "a\\b"; }, "basic.invalid_realm"},
        {"realm tab", [](Settings& s) { s.realm = "a\tb"; }, "basic.invalid_realm"},
        {"realm non-ASCII", [](Settings& s) { s.realm = "caf\xc3\xa9"; }, "basic.invalid_realm"},
        {"realm is checked first",
         [](Settings& s) {
             s.realm = "";
             // These 65 identical users break the count and the uniqueness rule as well, yet the
             // realm error must win.
             s.users.assign(65, user("x"));
         },
         "basic.invalid_realm"},
        {"64 users",
         [](Settings& s) {
             // Numbered names keep the users distinct, so that the duplicate rule cannot interfere
             // with the count.
             for (int i = 0; i < 64; ++i) s.users.push_back(user("u" + std::to_string(i)));
         },
         ""},
        {"65 users, disabled",
         [](Settings& s) {
             for (int i = 0; i < 65; ++i) s.users.push_back(user("u" + std::to_string(i)));
         },
         "basic.too_many_users"},
        {"bad name", [](Settings& s) { s.users = {user("a:b")}; }, "basic.invalid_username"},
        {"duplicate name", [](Settings& s) { s.users = {user("alice"), user("alice")}; }, "basic.duplicate_username"},
        {"names differing in case", [](Settings& s) { s.users = {user("alice"), user("Alice")}; }, ""},
        {"duplicate before its hash", [](Settings& s) { s.users = {user("alice"), user("alice", "plain")}; },
         "basic.duplicate_username"},
        {"other parameters",
         [](Settings& s) { s.users = {user("a", "$argon2id$v=19$m=65536,t=3,p=4$" + kSalt + "$" + kOutput)}; },
         "basic.unsupported_hash"},
        {"argon2i",
         [](Settings& s) { s.users = {user("a", "$argon2i$v=19$m=19456,t=2,p=1$" + kSalt + "$" + kOutput)}; },
         "basic.unsupported_hash"},
        {"prefix only (31 bytes)", [](Settings& s) { s.users = {user("a", "$argon2id$v=19$m=19456,t=2,p=1$")}; },
         "basic.invalid_hash"},
        {"257 bytes", [](Settings& s) { s.users = {user("a", kHash + std::string(257 - kHash.size(), 'A'))}; },
         "basic.unsupported_hash"},
        {"no hash field", [](Settings& s) { s.users = {user("a", "$argon2id$v=19$m=19456,t=2,p=1$" + kSalt)}; },
         "basic.invalid_hash"},
        {"12-character salt",
         [](Settings& s) { s.users = {user("a", "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNhbHRz$" + kOutput)}; },
         "basic.invalid_hash"},
        {"16-byte output",
         [](Settings& s) {
             // The last field has 22 characters, which is 16 bytes where 32 are required.
             s.users = {user("a", "$argon2id$v=19$m=19456,t=2,p=1$" + kSalt + "$c29tZXNhbHRzb21lc2FsdA")};
         },
         "basic.invalid_hash"},
        {"broken salt",
         [](Settings& s) { s.users = {user("a", "$argon2id$v=19$m=19456,t=2,p=1$c29tZXNh*HRzb21lc2FsdA$" + kOutput)}; },
         "basic.invalid_hash"},
        {"padded output", [](Settings& s) { s.users = {user("a", kHash + "=")}; }, "basic.invalid_hash"},
        {"non-canonical output bits",
         [](Settings& s) { s.users = {user("a", kHash.substr(0, kHash.size() - 1) + "p")}; }, "basic.invalid_hash"},
        {"extra field", [](Settings& s) { s.users = {user("a", kHash + "$" + kOutput)}; }, "basic.invalid_hash"},
    };
    for (const auto& c : cases) {
        Settings s;
        c.edit(s);
        auto result = s.compile();
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.name << ": " << result.error().joined();
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().message(), c.error) << c.name;
        }
    }
}

TEST(BasicAuthSettings, CompiledGateKeepsTheRecordAndItsChallenge) {
    Settings s;
    s.enabled = true;
    s.realm = "Staff area";
    s.forward_credentials = true;
    s.users = {user("alice"), user("bob")};
    auto compiled = s.compile();
    ASSERT_TRUE(compiled);
    ASSERT_TRUE(compiled->has_value());
    // The realm is placed between quotes in this header value, where a quote or backslash would
    // need escaping; the table refuses both characters.
    EXPECT_EQ((*compiled)->challenge, "Basic realm=\"Staff area\", charset=\"UTF-8\"");
    EXPECT_EQ((*compiled)->settings, s);
}

}  // namespace
