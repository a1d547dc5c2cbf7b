#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "base/utf8_decode.h"

namespace {

TEST(Utf8, WellFormedAndMalformedSequences) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii, long enough for the eight-byte fast path", true},
        {"\xC3\xA9", true},                 // U+00E9
        {"\xE2\x82\xAC", true},             // U+20AC
        {"\xF0\x9F\x98\x80", true},         // U+1F600
        {"\xF4\x8F\xBF\xBF", true},         // U+10FFFF, the last code point
        {"\xC0\xAF", false},                // overlong "/"
        {"\xE0\x80\xAF", false},            // overlong "/"
        {"\xED\xA0\x80", false},            // U+D800, a surrogate
        {"\xF4\x90\x80\x80", false},        // above U+10FFFF
        {"\xF5\x80\x80\x80", false},        // lead byte that can never start a sequence
        {"\x80", false},                    // continuation without a lead
        {"\xC3", false},                    // truncated at the end
        {"\xE2\x82", false},                // truncated at the end
        {"abcdefgh\xE2\x82(", false},       // bad continuation after an ASCII block
        {std::string("a\0b", 3), true},     // NUL is a valid code point
    };
    for (const auto& c : cases) EXPECT_EQ(base::valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

// What a replacing decoder needs: the sequence's length and code point, or how many bytes of a
// broken sequence to replace as one.
TEST(Utf8, DecodeOneSequence) {
    struct Case {
        std::string text;
        std::size_t length;
        std::size_t valid_prefix;
        char32_t code_point;
    };
    const Case cases[] = {
        {"", 0, 0, 0},
        {"a\xC3", 1, 1, U'a'},
        {"\xC3\xA9z", 2, 2, 0xE9},
        {"\xF0\x9F\x98\x80", 4, 4, 0x1F600},
        {"\xF4\x8F\xBF\xBF", 4, 4, 0x10FFFF},
        {"\xC0\xAF", 0, 0, 0},          // overlong: the lead byte starts nothing
        {"\xE0\x80\xAF", 0, 1, 0},      // overlong in three bytes
        {"\xED\xA0\x80", 0, 1, 0},      // a surrogate
        {"\xF4\x90\x80\x80", 0, 1, 0},  // above U+10FFFF
        {"\xE2\x82", 0, 2, 0},          // cut short at the end
        {"\xF0\x9F\x98(", 0, 3, 0},     // broken by its fourth byte
        {"\x80", 0, 0, 0},
    };
    for (const Case& c : cases) {
        const base::Utf8Sequence s = base::decode_utf8(c.text);
        EXPECT_EQ(s.length, c.length) << testing::PrintToString(c.text);
        EXPECT_EQ(s.valid_prefix, c.valid_prefix) << testing::PrintToString(c.text);
        EXPECT_EQ(s.code_point, c.code_point) << testing::PrintToString(c.text);
    }
}

// The byte classes walkers step by: every byte value at the edges of each class.
TEST(Utf8, ContinuationBytesAndClaimedLengths) {
    struct Case {
        unsigned char byte;
        bool continuation;
        std::size_t claimed;
    };
    for (const Case c :
         {Case{0x00, false, 1}, Case{0x41, false, 1}, Case{0x7F, false, 1}, Case{0x80, true, 1}, Case{0xBF, true, 1},
          Case{0xC0, false, 2}, Case{0xC2, false, 2}, Case{0xDF, false, 2}, Case{0xE0, false, 3}, Case{0xEF, false, 3},
          Case{0xF0, false, 4}, Case{0xF4, false, 4}, Case{0xF8, false, 4}, Case{0xFF, false, 4}}) {
        const char byte = static_cast<char>(c.byte);
        EXPECT_EQ(base::is_utf8_continuation(byte), c.continuation) << int{c.byte};
        EXPECT_EQ(base::utf8_claimed_length(byte), c.claimed) << int{c.byte};
    }
}

TEST(Utf8, TrimUnicodeWhitespaceOnlyReadsWellFormedSequences) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n\v\f\r x \r\n", "x"},
        {"\xc2\x85\xc2\xa0x\xe1\x9a\x80", "x"},         // U+0085, U+00A0, U+1680
        {"\xe2\x80\x80x\xe2\x80\x8a\xe2\x80\xaf", "x"},  // U+2000, U+200A, U+202F
        {"\xe2\x80\xa8\xe2\x80\xa9x\xe2\x81\x9f\xe3\x80\x80", "x"},  // U+2028, U+2029, U+205F, U+3000
        {"\xe2\x80\x8bx\xef\xbb\xbf", "\xe2\x80\x8bx\xef\xbb\xbf"},  // U+200B and U+FEFF are not white space
        {" a b ", "a b"},                                  // inner white space stays
        {"\xc3\xa9 ", "\xc3\xa9"},
        // Malformed UTF-8 is never white space, even where a lax decoder would read a space:
        {"\xc0\xa0x", "\xc0\xa0x"},                         // overlong U+0020
        {"x\xe0\x80\xa0", "x\xe0\x80\xa0"},                 // overlong U+0020
        {"\xc2 x", "\xc2 x"},                                 // lead byte without its continuation
        {"x\xe3\x80", "x\xe3\x80"},                         // U+3000 cut short
        {"\xa0x\x85", "\xa0x\x85"},                         // continuation bytes alone
        {"\xff x ", "\xff x"},                                // a bad byte stops the trim only on its side
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::trim_unicode_whitespace(c.text), c.trimmed) << testing::PrintToString(c.text);
    }
}

TEST(Utf8, ControlCharactersAreTheC0AndC1RangesAndDelete) {
    struct Case {
        std::string_view text;
        bool control;
    };
    const std::vector<Case> cases = {
        {"", false},
        {"plain words, with spaces", false},
        {"caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", false},  // U+2028 is white space, not a control
        {"\xc2\xa0", false},                                       // U+00A0, just past the C1 range
        {"\x7e", false},
        {std::string_view("a\0b", 3), true},
        {"a\tb", true},
        {"a\nb", true},
        {"\x1f", true},
        {"\x7f", true},
        {"\xc2\x80", true},  // U+0080
        {"\xc2\x9f", true},  // U+009F
        {"x\xff", true},      // a byte that does not decode
        {"x\xc2", true},      // a sequence cut short
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::holds_control_character(c.text), c.control) << testing::PrintToString(std::string(c.text));
    }
}

}  // namespace
