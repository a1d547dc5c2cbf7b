/*
 * Pins down the exact bytes behind cache keys and the parsing of the headers that feed them. The
 * expected digests are assembled by hand from length-prefixed parts, so a change of part order,
 * length width or letter case shows up as a different key. A base key covers the request's own
 * parts; a variant key starts from it and mixes in the request's values for the Vary names. The
 * tests share two small helpers and no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/digest.h"
#include "cache/key.h"

namespace {

http::Headers headers(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    http::Headers h;
    for (const auto& [n, v] : fields) h.append(n, v);
    return h;
}

// Fills the string from its last byte backwards, which puts the most significant byte first: 300
// gives six zero bytes, then 0x01 and 0x2c.
std::string be64(std::uint64_t n) {
    std::string out(8, '\0');
    for (int i = 7; i >= 0; --i, n >>= 8) out[i] = static_cast<char>(n & 0xff);
    return out;
}

TEST(CacheKey, BaseKeyDigestsTheFiveLengthPrefixedParts) {
    std::string bytes;
    // The number is hashed as decimal text, so 7 takes one byte. A length before each part keeps
    // neighbours apart: without it "ab" then "c" would hash like "a" then "bc".
    bytes += be64(1) + "7";
    bytes += be64(4) + "blog";
    bytes += be64(5) + "https";
    bytes += be64(11) + "host-1:8443";
    bytes += be64(6) + "/a?b=1";
    const cache::Key expected = base::sha256(bytes);
    EXPECT_EQ(cache::base_key(7, "blog", "HTTPS", "Host-1:8443", "/a?b=1"), expected);
}

// Scheme and host are folded to lower case before hashing, but the path is not: "/A" and "/a" name
// different objects.
TEST(CacheKey, BaseKeyDiffersOnlyWhereItShould) {
    const auto k = cache::base_key(7, "blog", "http", "h", "/a?b=1");
    EXPECT_NE(k, cache::base_key(8, "blog", "http", "h", "/a?b=1"));
    EXPECT_NE(k, cache::base_key(7, "blog2", "http", "h", "/a?b=1"));
    EXPECT_NE(k, cache::base_key(7, "blog", "http", "h", "/a?b=2"));
    EXPECT_NE(k, cache::base_key(7, "blog", "http", "h", "/A?b=1"));
    EXPECT_EQ(k, cache::base_key(7, "blog", "HTTP", "H", "/a?b=1"));
}

TEST(CacheKey, VaryNames) {
    using Names = std::vector<std::string>;
    struct Case {
        http::Headers response;
        std::optional<Names> expected;
    };
    std::string many;
    for (int i = 0; i < 65; ++i) many += (i ? "," : "") + ("h" + std::to_string(i));
    std::string many_with_repeat;
    for (int i = 0; i < 64; ++i) many_with_repeat += "h" + std::to_string(i) + ",";
    many_with_repeat += "H0";
    // An empty list means the response does not vary; nullopt means it cannot be keyed at all.
    // Accepted names come out lower-cased, sorted and without repeats. One empty or malformed
    // element refuses the whole header instead of being skipped.
    Case cases[] = {
        {headers({}), Names{}},
        {headers({{"vary", "Accept-Encoding"}, {"vary", "accept-encoding"}}), Names{"accept-encoding"}},
        {headers({{"vary", "b"}, {"vary", " a "}}), Names{"a", "b"}},
        {headers({{"vary", "*"}}), std::nullopt},
        {headers({{"vary", "a, *"}}), std::nullopt},
        {headers({{"vary", "a,"}}), std::nullopt},
        {headers({{"vary", ""}}), std::nullopt},
        {headers({{"vary", "a,  ,b"}}), std::nullopt},
        {headers({{"vary", "a\x7f"}}), std::nullopt},
        {headers({{"vary", "a b"}}), std::nullopt},
        {headers({{"vary", many}}), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cache::vary_names(c.response), c.expected);
    // 64 distinct names pass, 65 do not; 65 of which two are equal pass.
    EXPECT_EQ(cache::vary_names(headers({{"vary", many_with_repeat}}))->size(), 64u);
    std::string sixty_four;
    for (int i = 0; i < 64; ++i) sixty_four += (i ? "," : "") + ("h" + std::to_string(i));
    EXPECT_EQ(cache::vary_names(headers({{"vary", sixty_four}}))->size(), 64u);
    // The limit counts distinct names, so a repeat that arrives when 64 are already held must
    // still be accepted.
    EXPECT_EQ(cache::vary_names(headers({{"vary", sixty_four + ",H1"}}))->size(), 64u);
}

TEST(CacheKey, VariantKeys) {
    const auto base = cache::base_key(1, "", "http", "h", "/");
    const std::vector<std::string> vary{"accept-encoding"};
    // With no Vary names the base key comes back unchanged, whatever the request carries.
    EXPECT_EQ(cache::variant_key(base, {}, headers({{"accept-encoding", "gzip"}})), base);
    // The number of values is hashed ahead of the values, so a missing field (count 0) differs
    // from an empty one (count 1, length 0).
    const auto absent = cache::variant_key(base, vary, headers({}));
    const auto empty = cache::variant_key(base, vary, headers({{"accept-encoding", ""}}));
    // Two fields hash as count 2 with lengths 1 and 1, the joined one as count 1 with length 4.
    // Joining repeated fields before hashing would merge the two keys.
    const auto two = cache::variant_key(base, vary, headers({{"accept-encoding", "1"}, {"Accept-Encoding", "2"}}));
    const auto joined = cache::variant_key(base, vary, headers({{"accept-encoding", "1, 2"}}));
    EXPECT_NE(absent, base);
    EXPECT_NE(absent, empty);
    EXPECT_NE(two, joined);
    EXPECT_EQ(two, cache::variant_key(base, vary, headers({{"ACCEPT-ENCODING", "1"}, {"accept-encoding", "2"}})));

    // SHA-256("ZelGate-Vary-v1" base, len name, count, len value value)
    std::string bytes = "ZelGate-Vary-v1";
    // The base key goes in as raw digest bytes, not as hex text, and neither it nor the label
    // before it gets a length prefix.
    bytes.append(reinterpret_cast<const char*>(base.data()), base.size());
    bytes += be64(15) + "accept-encoding" + be64(1) + be64(4) + "gzip";
    EXPECT_EQ(cache::variant_key(base, vary, headers({{"accept-encoding", "gzip"}})), base::sha256(bytes));
}

TEST(CacheKey, CacheTags) {
    using Tags = std::vector<std::string>;
    std::string seventy;
    for (int i = 0; i < 70; ++i) seventy += "t" + std::to_string(i) + " ";
    struct Case {
        http::Headers response;
        Tags expected;
    };
    // Tags split at commas and spaces and keep their case and first-seen order. Unlike a Vary
    // name, a bad tag (129 characters, or holding '#') is dropped alone and its neighbours
    // survive.
    Case cases[] = {
        {headers({{"cache-tag", "a,b a"}}), Tags{"a", "b"}},
        {headers({{"cache-tag", "A a"}}), Tags{"A", "a"}},
        {headers({{"cache-tag", std::string(129, 'x') + " ok #bad p/q:r_s.t-u"}}), Tags{"ok", "p/q:r_s.t-u"}},
        {headers({{"cache-tag", "x\x80y"}, {"cache-tag", "z"}}), Tags{"z"}},
        {headers({{"cache-tag", std::string(128, 'x')}}), Tags{std::string(128, 'x')}},
    };
    for (const auto& c : cases) EXPECT_EQ(cache::cache_tags(c.response), c.expected);
    const auto tags = cache::cache_tags(headers({{"cache-tag", seventy}}));
    // Of 70 tags the first 64 are kept, hence t63 at the end. This must be an ASSERT, as back() on
    // an empty vector is undefined.
    ASSERT_EQ(tags.size(), 64u);
    EXPECT_EQ(tags.back(), "t63");
}

TEST(CacheKey, KeyText) {
    const std::string lower(64, 'a');
    const std::string upper(64, 'A');
    EXPECT_TRUE(cache::parse_key_hex(lower));
    // Stops the test on failure because the next line dereferences the result.
    ASSERT_TRUE(cache::parse_key_hex(upper));
    EXPECT_EQ(cache::key_hex(*cache::parse_key_hex(upper)), lower);
    EXPECT_FALSE(cache::parse_key_hex(std::string(63, 'a')));
    EXPECT_FALSE(cache::parse_key_hex(std::string(65, 'a')));
    EXPECT_FALSE(cache::parse_key_hex(std::string(63, 'a') + "g"));
    EXPECT_EQ(cache::body_sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(cache::default_cache_scheme(), "http");
}

TEST(CacheKey, DurationsSaturate) {
    const cache::Duration max = cache::Duration::max();
    EXPECT_TRUE(max.plus(std::chrono::seconds(1)).saturated());
    // The nanoseconds add up to 1,100,000,000, so one second is carried: 1 + 1 s and 100,000,000
    // ns.
    const cache::Duration sum = cache::Duration{1, 600'000'000}.plus(cache::Duration{0, 500'000'000});
    EXPECT_EQ(sum, (cache::Duration{2, 100'000'000}));
    EXPECT_EQ(cache::Duration::from(std::chrono::seconds(-5)), (cache::Duration{}));
}

}  // namespace
