/*
 * Pins the text encodings and digests to published vectors and to hand-picked edge cases. Base64
 * is checked in both directions, with a strict decoder that accepts one spelling per value, and at
 * the level of single characters and unpadded sizes in the standard and URL alphabets. Hex is
 * checked per digit and as output, and the digest tests rely on it to compare results as text.
 * Encoders and hashes are called with both strings and byte vectors, which must agree.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/digest.h"
#include "base/hex.h"

namespace {

// One row is used both ways: `bytes` must encode to `text`, and `text` must decode back to
// `bytes`.
struct Base64Case {
    std::string bytes;
    std::string text;
};

TEST(Base64, Rfc4648Vectors) {
    // "f" is 0x66, or 01100110: the first six bits give 25 (Z), the other two padded with zeros
    // give 32 (g), and two pads fill the group. The last row passes its length because its bytes
    // begin with a zero, which would end a C string at once.
    const std::vector<Base64Case> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::base64_encode(c.bytes), c.text) << c.text;
        auto decoded = base::base64_decode(c.text);
        ASSERT_TRUE(decoded) << c.text;
        EXPECT_EQ(*decoded, c.bytes) << c.text;
    }
    const std::vector<std::uint8_t> span_bytes = {'f', 'o', 'o'};
    EXPECT_EQ(base::base64_encode(span_bytes), "Zm9v");
}

TEST(Base64, DecodingIsStrict) {
    // "Zh==" fails because two characters carry 12 bits for one 8-bit byte, and h is 33 (100001),
    // whose low four bits should be zero. In "Zm9=" the 9 is 61 (111101), and its low two bits are
    // spare. Accepting either would let several texts decode to the same bytes.
    for (const std::string text : {
             "Zg",        // no padding
             "Zg=",       // short padding
             "Zm9vY",     // length not a multiple of 4
             "Zh==",      // unused bits set
             "Zm9=",      // unused bits set
             "Zm9v\n",    // white space
             " Zm9v",     // white space
             "Zm=v",      // padding inside a group
             "Zg==Zm9v",  // padding before the end
             "====",      // nothing but padding
             "Z===",      // three pads
             "Zm9-",      // URL-safe alphabet
             "Zm9_",      // URL-safe alphabet
             "Zm9\xc3",   // non-ASCII
         }) {
        auto decoded = base::base64_decode(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error().message(), "invalid Base64") << text;
    }
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // 37 leaves a remainder of 1 when divided by 3, so successive lengths 0, 37 and 74 end with no
    // pad, two pads and one pad.
    for (std::size_t n = 0; n <= all.size(); n += 37) {
        const std::string part = all.substr(0, n);
        EXPECT_EQ(base::base64_decode(base::base64_encode(part)).value(), part);
    }
}

// The two alphabets differ only in 62 and 63; padding and white space are no characters.
TEST(Base64, CharacterValues) {
    using base::Base64Alphabet;
    // The value expected in each alphabet; -1 means the character does not belong to it.
    struct Case {
        char c;
        int standard;
        int url;
    };
    // Takes the first and last character of each run, where an off-by-one in a range check or
    // table would show.
    for (const Case c : {Case{'A', 0, 0}, Case{'Z', 25, 25}, Case{'a', 26, 26}, Case{'z', 51, 51}, Case{'0', 52, 52},
                         Case{'9', 61, 61}, Case{'+', 62, -1}, Case{'/', 63, -1}, Case{'-', -1, 62}, Case{'_', -1, 63},
                         Case{'=', -1, -1}, Case{' ', -1, -1}, Case{'\0', -1, -1}, Case{'\xc3', -1, -1}}) {
        EXPECT_EQ(base::base64_value(c.c), c.standard) << c.c;
        EXPECT_EQ(base::base64_value(c.c, Base64Alphabet::url), c.url) << c.c;
    }
}

TEST(Base64, UnpaddedCanonicalSize) {
    using base::Base64Alphabet;
    struct Case {
        const char* text;
        Base64Alphabet alphabet;
        // Empty when the text is not a canonical unpadded encoding in that alphabet, which differs
        // from a size of 0 for empty text.
        std::optional<std::size_t> size;
    };
    // Six characters hold 36 bits, so "Zm9vYg" gives 4 bytes and leaves 4 spare bits that must be
    // zero. One character past a multiple of 4 holds only 6 bits, too few for a byte.
    const Case cases[] = {
        {"", Base64Alphabet::standard, 0},
        {"Zg", Base64Alphabet::standard, 1},
        {"Zm8", Base64Alphabet::standard, 2},
        {"Zm9v", Base64Alphabet::standard, 3},
        {"Zm9vYg", Base64Alphabet::standard, 4},
        {"Zh", Base64Alphabet::standard, std::nullopt},    // unused bits set
        {"Zm9", Base64Alphabet::standard, std::nullopt},   // unused bits set
        {"Zm9vY", Base64Alphabet::standard, std::nullopt}, // one past a multiple of 4
        {"Zg==", Base64Alphabet::standard, std::nullopt},  // padded
        {"AP/+", Base64Alphabet::standard, 3},
        {"AP/+", Base64Alphabet::url, std::nullopt},
        {"AP_-", Base64Alphabet::url, 3},
        {"AP_-", Base64Alphabet::standard, std::nullopt},
        {"AAMAAABkAAQAAP__", Base64Alphabet::url, 12},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::unpadded_base64_size(c.text, c.alphabet), c.size) << c.text;
    }
}

// Both cases, and the bytes just outside each digit range.
TEST(Hex, DigitValues) {
    // 0xb0 is '0' (0x30) with the high bit set, so a lookup that dropped that bit would wrongly
    // take it for a digit.
    const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10},  {'f', 15},    {'A', 10},   {'F', 15},
                                          {'/', -1}, {':', -1}, {'`', -1},  {'g', -1},    {'@', -1},   {'G', -1},
                                          {' ', -1}, {'x', -1}, {'\0', -1}, {'\xb0', -1}, {'\xff', -1}};
    // The character is printed as a number because some cases, such as the zero byte, are not
    // printable.
    for (const auto& [c, value] : cases) EXPECT_EQ(base::hex_value(c), value) << int{c};
}

TEST(Digest, Fips180Vectors) {
    // A million bytes is exactly 15625 blocks of 64, so the padding needs a block of its own after
    // the last data block.
    const std::string million(1'000'000, 'a');
    // These 56 bytes fit one block, but with the marker byte and the 8-byte length they need 65,
    // so the padding spills into a second block.
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(base::to_hex(base::sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(base::to_hex(base::sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(base::to_hex(base::sha1(two_blocks)), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    EXPECT_EQ(base::to_hex(base::sha1(million)), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(base::to_hex(base::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(base::to_hex(base::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(base::to_hex(base::sha256(two_blocks)),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(base::to_hex(base::sha256(million)), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");

    const std::vector<std::uint8_t> abc = {'a', 'b', 'c'};
    EXPECT_EQ(base::sha256(abc), base::sha256("abc"));
    EXPECT_EQ(base::sha1(abc), base::sha1("abc"));
}

TEST(Digest, WebSocketAcceptExample) {
    // The handshake example of RFC 6455, section 1.3.
    const auto digest = base::sha1(std::string("dGhlIHNhbXBsZSBub25jZQ==") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
    // The raw 20-byte digest is encoded, not its hex text: 20 bytes make seven groups, or 28
    // characters with one pad.
    EXPECT_EQ(base::base64_encode(digest), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Hex, LowerCaseDigits) {
    EXPECT_EQ(base::to_hex(std::string_view("")), "");
    // The explicit length keeps the leading zero byte, and 0x0f must come out as two digits, "0f".
    EXPECT_EQ(base::to_hex(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

}  // namespace
