#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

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

}  // namespace
