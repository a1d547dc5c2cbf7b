/*
 * Checks the form and uniqueness of random secrets, the hash against known SHA-256 results, and
 * that comparison covers both length and content.
 */
#include <gtest/gtest.h>

#include <set>

#include "db/secrets.h"

namespace {

// Empty text passes too, so the caller checks the length separately.
bool lower_hex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(Secrets, RandomSecretIsFreshLowercaseHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto secret = db::random_secret();
        ASSERT_TRUE(secret);
        EXPECT_EQ(secret->size(), 64u);
        EXPECT_TRUE(lower_hex(*secret)) << *secret;
        seen.insert(*secret);
    }
    // The set drops duplicates, so 64 entries mean no secret came twice.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Secrets, SecretHashIsSha256InLowercaseHex) {
    EXPECT_EQ(db::secret_hash(""), "e3b021cf675f0899c37facfd21ee4521f41936ef885fcc8988be15649731e707");
    EXPECT_EQ(db::secret_hash("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
}

TEST(Secrets, ConstantTimeEqualNeedsEqualLengthAndBytes) {
    EXPECT_TRUE(db::constant_time_equal("abc", "abc"));
    EXPECT_FALSE(db::constant_time_equal("abc", "abd"));
    // A comparison limited to the shared length would wrongly accept this prefix.
    EXPECT_FALSE(db::constant_time_equal("abc", "abcd"));
    EXPECT_TRUE(db::constant_time_equal("", ""));
}

}  // namespace
