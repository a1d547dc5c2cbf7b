// User names, the password policy, Argon2id PHC strings, the client throttle and the cookie.

#include <gtest/gtest.h>

#include <string>

#include <argon2.h>

#include "auth/cookie.h"
#include "auth/password.h"
#include "auth/secrets.h"
#include "auth/throttle.h"
#include "http/headers.h"

namespace {

// A name is trimmed, Unicode spaces included, and put in lower case before it is judged. Two
// characters are too few and three are enough; 64 is the longest accepted. Dot, underscore and
// hyphen pass, while a plus sign, an inner space or an accented letter refuses the name instead of
// being removed from it.
TEST(Username, NormalisesOrRefuses) {
    struct Case {
        std::string input;
        std::string expected;  // "" for refused
    };
    const Case cases[] = {
        {"  Admin.User_1 ", "admin.user_1"},
        {"\xe3\x80\x80"
         "abc\xc2\xa0",
         "abc"},  // ideographic and no-break space
        {"ab", ""},
        {std::string(64, 'a'), std::string(64, 'a')},
        {std::string(65, 'a'), ""},
        {"adm\xc3\xadn", ""},  // a non-ASCII letter
        {"adm in", ""},
        {"a-b", "a-b"},
        {"a+b", ""},
    };
    for (const auto& c : cases) {
        auto name = auth::username(c.input);
        if (c.expected.empty()) {
            // An empty expected value can stand for a refusal because an accepted name has at
            // least three characters.
            ASSERT_FALSE(name) << c.input;
            EXPECT_EQ(name.error().message(), "auth.invalid_username");
        } else {
            ASSERT_TRUE(name) << c.input;
            EXPECT_EQ(*name, c.expected);
        }
    }
}

// Both bounds are inclusive: 12 and 128 pass, 11 and 129 do not. A tab is allowed, but line feed,
// carriage return and NUL are refused. The texts with those characters are 13 to 15 bytes long, so
// length cannot be what refuses them. The NUL case passes its length of 15 explicitly, because the
// string would otherwise end after "with".
TEST(PasswordPolicy, BoundsAndForbiddenCharacters) {
    struct Case {
        std::string password;
        bool accepted;
    };
    const Case cases[] = {
        {std::string(12, 'x'), true},
        {std::string(11, 'x'), false},
        {std::string(128, 'x'), true},
        {std::string(129, 'x'), false},
        {[] {
             std::string s;
             for (int i = 0; i < 12; ++i) s += "\xc3\xa9";  // 12 two-byte characters
             return s;
         }(),
         true},
        {"with\ttab inside", true},
        {"with\nline feed", false},
        {"with\rcarriage", false},
        {std::string("with\0nul inside", 15), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(auth::password_policy(c.password).has_value(), c.accepted) << c.password.size();
    }
}

TEST(PasswordHash, PhcFormFreshSaltAndVerification) {
    const std::string password = "correct horse battery";
    auto first = auth::hash_sync(password);
    auto second = auth::hash_sync(password);
    ASSERT_TRUE(first && second);
    // 97 is the 31-character prefix checked below, 22 characters for a 16-byte salt, one dollar
    // sign and 43 characters for a 32-byte hash, both in base64 without padding.
    EXPECT_EQ(first->size(), 97u);
    EXPECT_TRUE(first->starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
    // The same password gives two strings because the salt is fresh for each hash. Both still
    // verify, since the salt travels inside the string.
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(auth::verify_sync(password, *first));
    EXPECT_TRUE(auth::verify_sync(password, *second));
    EXPECT_FALSE(auth::verify_sync("correct horse battery!", *first));
    // A stored string that is empty, damaged or from another scheme counts as a wrong password, so
    // the caller gets plain false and has no separate error to handle.
    EXPECT_FALSE(auth::verify_sync(password, ""));
    EXPECT_FALSE(auth::verify_sync(password, "$argon2id$v=19$m=19456,t=2,p=1$garbage"));
    EXPECT_FALSE(auth::verify_sync(password, "$2b$10$notargon"));
}

// Hashes made with other costs must go on verifying, so the parameters are read from the stored
// string. This one uses one pass over 64 KiB, where hash_sync writes t=2 and m=19456.
TEST(PasswordHash, VerifiesWithTheStoredAlgorithmAndParameters) {
    const std::string password = "another password";
    // The text has 17 characters; the calls below pass 16 as the salt length, so the last one is
    // not used.
    const std::string salt = "sixteen byte salt";
    char encoded[256] = {};
    ASSERT_EQ(
        argon2id_hash_encoded(1, 64, 1, password.data(), password.size(), salt.data(), 16, 32, encoded, sizeof encoded),
        ARGON2_OK);
    EXPECT_TRUE(auth::verify_sync(password, encoded));
    EXPECT_FALSE(auth::verify_sync("other password", encoded));
    // The same buffer now holds an Argon2i string, so verification has to take the variant from
    // the prefix and cannot assume Argon2id.
    ASSERT_EQ(
        argon2i_hash_encoded(1, 64, 1, password.data(), password.size(), salt.data(), 16, 32, encoded, sizeof encoded),
        ARGON2_OK);
    EXPECT_TRUE(auth::verify_sync(password, encoded));
}

TEST(Secrets, RandomSecretAndDigest) {
    // The secret is random, so the length and alphabet are checked on 50 of them; 64 hexadecimal
    // digits have room for 256 bits.
    for (int i = 0; i < 50; ++i) {
        auto secret = auth::random_secret();
        ASSERT_TRUE(secret);
        ASSERT_EQ(secret->size(), 64u);
        EXPECT_EQ(secret->find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    // This is the plain SHA-256 of the text in lower-case hexadecimal, with no salt, so equal
    // secrets give equal digests.
    EXPECT_EQ(auth::secret_hash("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
}

// Times are in seconds and passed in by the caller, so no test has to wait. The window is fixed:
// it opens at a client's first attempt and ends 60 seconds later, whatever comes in between.
TEST(ClientThrottle, TenPerMinutePerClient) {
    auth::ClientThrottle throttle;
    const auto a = net::parse_ip_address("192.0.2.1");
    const auto b = net::parse_ip_address("192.0.2.2");
    const std::int64_t t0 = 1'000'000;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(throttle.consume(a, t0 + i)) << i;
    EXPECT_FALSE(throttle.consume(a, t0 + 30));  // the 11th
    EXPECT_FALSE(throttle.consume(a, t0 + 59));  // a refusal does not extend the window
    EXPECT_TRUE(throttle.consume(b, t0 + 30));   // another client has its own window
    EXPECT_TRUE(throttle.consume(a, t0 + 60));   // exactly 60 s later the window is over
    // The attempt at t0 + 60 was already the first of the new window, so nine more fill it and the
    // next one is refused.
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(throttle.consume(a, t0 + 61));
    EXPECT_FALSE(throttle.consume(a, t0 + 61));
    // Clearing also forgets a full window, so the client just refused is admitted within the same
    // second.
    throttle.clear();
    EXPECT_TRUE(throttle.consume(a, t0 + 61));
}

// Failures are kept apart from attempts: consuming does not mark a failure, and recording a
// failure does not use up an attempt.
TEST(ClientThrottle, RemembersFailuresForOneWindow) {
    auth::ClientThrottle throttle;
    const auto a = net::parse_ip_address("192.0.2.1");
    const auto b = net::parse_ip_address("192.0.2.2");
    const std::int64_t t0 = 2'000'000;
    EXPECT_FALSE(throttle.failed_recently(a, t0));
    ASSERT_TRUE(throttle.consume(a, t0));
    EXPECT_FALSE(throttle.failed_recently(a, t0));
    throttle.record_failure(a, t0 + 10);
    // The failure at t0 + 10 is remembered for 60 seconds, so it still counts at t0 + 69 and is
    // gone at t0 + 70.
    EXPECT_TRUE(throttle.failed_recently(a, t0 + 69));
    EXPECT_FALSE(throttle.failed_recently(b, t0 + 11));
    // The attempt window renewing keeps the failure; 60 s after it, it is forgotten.
    ASSERT_TRUE(throttle.consume(a, t0 + 60));
    EXPECT_TRUE(throttle.failed_recently(a, t0 + 60));
    EXPECT_FALSE(throttle.failed_recently(a, t0 + 70));
    // A failure noted for a client never seen opens no attempt window.
    throttle.record_failure(b, t0 + 80);
    EXPECT_TRUE(throttle.failed_recently(b, t0 + 80));
    // All ten attempts are still free, although the failure was recorded one second earlier.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(throttle.consume(b, t0 + 81)) << i;
}

TEST(ClientThrottle, KeysMappedAddressesAndIpv6Networks) {
    using Key = auth::ClientThrottle::Key;
    auto key = [](const char* text) { return auth::ClientThrottle::key_of(net::parse_ip_address(text)); };
    // An IPv4 address written in its mapped IPv6 form gets no second allowance.
    EXPECT_EQ(key("::ffff:192.0.2.1"), key("192.0.2.1"));
    // An IPv6 client is keyed by its first four groups, the /64 network. The pair here differs
    // from the fifth group on and shares a key; the next pair differs in the fourth group and does
    // not.
    EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:ffff::9"));
    EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
    // Clients whose address is unknown share the default key.
    EXPECT_EQ(auth::ClientThrottle::key_of(std::nullopt), Key{});
}

// When the table is full, room is made by dropping one window. Refusing newcomers or clearing the
// table would let a crowd of addresses lock out others or reset their limits.
TEST(ClientThrottle, EvictsTheOldestWindowNeverEveryone) {
    auth::ClientThrottle throttle;
    const std::int64_t t0 = 5'000'000;
    auto address = [](std::uint32_t i) {
        return net::IpAddress::v4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                                  static_cast<std::uint8_t>(i));
    };
    // The first client fills its window, then 4,095 others arrive later within the minute.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(throttle.consume(address(0), t0));
    for (std::uint32_t i = 1; i < auth::ClientThrottle::kClients; ++i)
        ASSERT_TRUE(throttle.consume(address(i), t0 + 1));
    EXPECT_EQ(throttle.size(), auth::ClientThrottle::kClients);
    // A new client evicts the oldest window (the first client's), so it is admitted.
    EXPECT_TRUE(throttle.consume(address(99999), t0 + 2));
    EXPECT_EQ(throttle.size(), auth::ClientThrottle::kClients);
    // The first client had spent its ten attempts and its window would have lasted until t0 + 60.
    // Being admitted at t0 + 3 shows that its window was the one dropped.
    EXPECT_TRUE(throttle.consume(address(0), t0 + 3));
}

// A granted cookie lives at least one second: lifetimes of 0 and -5 both become Max-Age=1, because
// Max-Age=0 is the form that deletes the cookie.
TEST(SessionCookie, GrantingAndClearingForms) {
    const std::string token(64, 'a');
    EXPECT_EQ(auth::session_cookie(token, false, 3600),
              "zelgate_session=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=3600");
    EXPECT_EQ(auth::session_cookie(token, true, 0),
              "zelgate_session=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=1; Secure");
    // "Max-Age=1" is nine characters long and ends the string when Secure is not added.
    EXPECT_EQ(auth::session_cookie(token, false, -5).substr(auth::session_cookie(token, false, -5).size() - 9),
              "Max-Age=1");
    EXPECT_EQ(auth::cleared_session_cookie(true),
              "zelgate_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Secure");
}

// The token is accepted only if exactly one cookie has the name and its value is 64 hexadecimal
// digits of either case. Two copies give nothing even when they are equal, and a 0x80 byte in
// another cookie field spoils the lookup too.
TEST(SessionCookie, ReadsOneWellFormedToken) {
    const std::string token(64, 'b');
    const std::string upper(64, 'B');
    struct Case {
        const char* name;
        std::vector<std::string> cookies;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"after another pair", {"a=1; zelgate_session=" + token}, token},
        {"none", {"a=1; b=2"}, std::nullopt},
        {"twice in one header", {"zelgate_session=" + token + "; zelgate_session=" + token}, std::nullopt},
        {"twice over two headers", {"zelgate_session=" + token, "zelgate_session=" + token}, std::nullopt},
        {"63 characters", {"zelgate_session=" + token.substr(1)}, std::nullopt},
        {"65 characters", {"zelgate_session=" + token + "b"}, std::nullopt},
        {"letter g", {"zelgate_session=" + token.substr(1) + "g"}, std::nullopt},
        {"upper case kept", {"zelgate_session=" + upper}, upper},
        {"name case-sensitive", {"Zelgate_session=" + token}, std::nullopt},
        {"a byte 0x80 elsewhere", {"x=\x80", "zelgate_session=" + token}, std::nullopt},
        {"piece without equals skipped", {"junk; zelgate_session=" + token}, token},
    };
    for (const auto& c : cases) {
        http::Headers headers;
        // Each string becomes a cookie field of its own, which is how a pair repeated within one
        // field differs from one repeated over two.
        for (const auto& value : c.cookies) headers.append(http::Token::cookie, value);
        EXPECT_EQ(auth::cookie_secret(headers), c.expected) << c.name;
    }
}

}  // namespace
