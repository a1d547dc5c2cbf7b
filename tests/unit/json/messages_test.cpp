// How found values and name lists are written in messages.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/messages.h"

namespace {

// Values from 0.00001 up to 1e15 are written out with a fraction, so integral ones end in `.0`;
// 1e16 and 1e-6 switch to an exponent and get no `.0`. The digits are the fewest that read back as
// the same double: 12345678901234567 is not representable, so its row expects the neighbour ending
// in 8.
TEST(FloatText, ShortestRoundTripWithPointZeroForIntegralValues) {
    const std::pair<double, std::string_view> cases[] = {
        {1.0, "1.0"},
        {5.0, "5.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.2345678901234567e16, "1.2345678901234568e16"},
        {123456789012345680000.0, "1.2345678901234568e20"},
        {18446744073709551616.0, "1.8446744073709552e19"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1e100, "1e100"},
        {-2.5e-300, "-2.5e-300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {1234.5678, "1234.5678"},
    };
    // Comparing texts keeps the two zeros apart, which are equal as numbers.
    for (const auto& [value, text] : cases) EXPECT_EQ(json::format_float(value), text) << text;
}

// Here integral values get no `.0` and large or small ones are written out digit by digit, but the
// sign of zero still shows.
TEST(FloatText, PlainFormHasNoExponent) {
    EXPECT_EQ(json::format_float_plain(400.0), "400");
    EXPECT_EQ(json::format_float_plain(4.5), "4.5");
    EXPECT_EQ(json::format_float_plain(1e-7), "0.0000001");
    EXPECT_EQ(json::format_float_plain(-0.0), "-0");
    EXPECT_EQ(json::format_float_plain(1e20), "100000000000000000000");
}

TEST(DebugQuote, EscapesLikeTheMessagesNeed) {
    // The NUL row passes its length, because a string_view made from a bare literal would stop at
    // the NUL and be empty.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"'single'", R"("'single'")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string_view("\0", 1), R"("\0")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"/ é 😀", R"("/ é 😀")"},
        {"\xC2\x85\xC2\xA0\xE2\x80\x8B", R"("\u{85}\u{a0}\u{200b}")"},
        {"e\xCC\x81", R"("e\u{301}")"},
        {"\xEE\x80\x80", R"("\u{e000}")"},
        {"\xFF", "\"\xEF\xBF\xBD\""},
    };
    for (const auto& [text, quoted] : cases) EXPECT_EQ(json::debug_quote(text), quoted) << quoted;
}

TEST(Found, Descriptions) {
    EXPECT_EQ(json::found::boolean(true), "boolean `true`");
    EXPECT_EQ(json::found::unsigned_integer(18446744073709551615u), "integer `18446744073709551615`");
    EXPECT_EQ(json::found::signed_integer(-7), "integer `-7`");
    EXPECT_EQ(json::found::floating(1.5), "floating point `1.5`");
    EXPECT_EQ(json::found::string("x\"y"), R"(string "x\"y")");
}

// The wording depends on the number of names: two are joined by `or`, three take `one of` and
// commas.
TEST(Names, OneTwoOrMany) {
    const std::string_view one[] = {"a"};
    const std::string_view two[] = {"a", "b"};
    const std::string_view three[] = {"a", "b", "c"};
    EXPECT_EQ(json::unknown_field("k", one), "unknown field `k`, expected `a`");
    EXPECT_EQ(json::unknown_field("k", two), "unknown field `k`, expected `a` or `b`");
    EXPECT_EQ(json::unknown_field("k", three), "unknown field `k`, expected one of `a`, `b`, `c`");
    // An empty list has its own ending, so the message does not stop after `expected`.
    EXPECT_EQ(json::unknown_field("k", {}), "unknown field `k`, there are no fields");
    EXPECT_EQ(json::unknown_variant("HTTP", two), "unknown variant `HTTP`, expected `a` or `b`");
    EXPECT_EQ(json::missing_field("id"), "missing field `id`");
    EXPECT_EQ(json::duplicate_field("id"), "duplicate field `id`");
    EXPECT_EQ(json::invalid_length(3, "fewer elements in array"), "invalid length 3, expected fewer elements in array");
}

}  // namespace
