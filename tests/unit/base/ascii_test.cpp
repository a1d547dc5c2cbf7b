/*
 * Checks the ASCII helpers for case folding, comparison and trimming, first at compile time and
 * then with tables of cases at run time. The tables concentrate on bytes next to the letter
 * ranges, multi-byte characters and embedded NULs, all of which must pass through unchanged.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/ascii.h"

namespace {

// The helpers are usable in constant expressions (the header-name table hashes at compile time).
static_assert(base::ascii_lower('Q') == 'q' && base::ascii_upper('q') == 'Q');
static_assert(base::iequals_ascii("Content-Length", "content-LENGTH"));
// Called without a set of characters, so this also covers the default one.
static_assert(base::trim_ascii("  x \n") == "x");

TEST(Ascii, CaseInsensitiveEquality) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    // The pairs '@' and '`', '[' and '{', and the last bytes of É and é differ only in bit 0x20,
    // just like 'A' and 'a'. Folding by that bit without a range check would call them equal. The
    // NUL case gives its length, as a plain literal would end at the NUL.
    const Case cases[] = {
        {"", "", true},
        {"Host", "hOST", true},
        {"x-Forwarded-For", "X-FORWARDED-for", true},
        {"AZ az", "az AZ", true},
        {"host", "hosts", false},     // length differs
        {"@[`{", "`{@[", false},      // the neighbours of the letter ranges do not fold
        {"\xc3\x89", "\xc3\xa9", false},  // É and é: only ASCII letters fold
        {std::string("a\0b", 3), std::string("A\0B", 3), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::iequals_ascii(c.a, c.b), c.equal) << testing::PrintToString(c.a) << " ~ " << c.b;
        // Swapped arguments, since equality must not depend on which side holds the capitals.
        EXPECT_EQ(base::iequals_ascii(c.b, c.a), c.equal) << testing::PrintToString(c.b) << " ~ " << c.a;
    }
}

TEST(Ascii, CaseCopies) {
    struct Case {
        std::string text;
        std::string lower;
        std::string upper;
    };
    const Case cases[] = {
        {"", "", ""},
        {"MiXeD-Case_09", "mixed-case_09", "MIXED-CASE_09"},
        {"@[`{", "@[`{", "@[`{"},
        {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9", "\xc3\x89T\xc3\xa9"},  // multi-byte characters stay
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::to_lower_ascii(c.text), c.lower) << c.text;
        EXPECT_EQ(base::to_upper_ascii(c.text), c.upper) << c.text;
    }
}

TEST(Ascii, Trim) {
    struct Case {
        std::string text;
        std::string_view space;
        std::string trimmed;
    };
    // Only the ends are trimmed, so the space in "a b" stays. The no-break space literals are
    // split because a hex escape would otherwise take the following 'a' as another digit.
    const Case cases[] = {
        {"", base::kAsciiWhitespace, ""},
        {" \t\n\v\f\r", base::kAsciiWhitespace, ""},
        {" \t a b \r\n", base::kAsciiWhitespace, "a b"},
        {"\va\f", base::kAsciiWhitespace, "a"},
        {"\xc2\xa0"
         "a\xc2\xa0",
         base::kAsciiWhitespace,
         "\xc2\xa0"
         "a\xc2\xa0"},  // no-break space is not ASCII
        {std::string("\0a\0", 3), base::kAsciiWhitespace, std::string("\0a\0", 3)},
        {" \ta\t ", " \t", "a"},
        {"\va\f", " \t", "\va\f"},  // a narrower set leaves the others
        {"\n a \n", " \t\r\n", "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::trim_ascii(c.text, c.space), c.trimmed) << testing::PrintToString(c.text);
    }
}

}  // namespace
