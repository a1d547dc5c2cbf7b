/*
 * Pins down the text forms of numbers: integers in plain decimal, doubles without an exponent, and
 * doubles with exactly six decimals. Most cases compare against a literal string. The read-back
 * case instead parses the text with std::from_chars and expects the very same double.
 */
#include "base/number_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace {

TEST(NumberText, Decimals) {
    EXPECT_EQ(base::decimal_text(0), "0");
    EXPECT_EQ(base::decimal_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    std::string out = "x=";
    // Appending keeps what the string already holds, so the two calls build on "x=" with nothing
    // between them.
    base::append_decimal(out, std::int64_t{-42});
    base::append_decimal(out, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(out, "x=-42-9223372036854775808");
}

// 0.1 + 0.2 is not the double nearest to 0.3, so its text needs 17 digits to stay distinct.
TEST(NumberText, FloatFormsHaveNoExponent) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1.0, "1"},
        {0.0, "0"},
        {5.0, "5"},
        {0.5, "0.5"},
        {0.005, "0.005"},
        {2.5, "2.5"},
        {1e-7, "0.0000001"},
        {1e21, "1000000000000000000000"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-1.25, "-1.25"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(base::float_text(c.value), c.text) << c.text;
}

TEST(NumberText, FloatFormReadsBack) {
    // The extremes of the range give the longest texts: hundreds of digits before the point, or
    // hundreds of zeros after it.
    const double values[] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(), 1.0 / 3.0,
                             123456.789e-12};
    for (double value : values) {
        const std::string text = base::float_text(value);
        EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
        double back = 0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(result.ec, std::errc{}) << text;
        EXPECT_EQ(back, value) << text;
    }
}

TEST(NumberText, SixDecimals) {
    EXPECT_EQ(base::fixed6_text(0.0), "0.000000");
    EXPECT_EQ(base::fixed6_text(1.5), "1.500000");
    EXPECT_EQ(base::fixed6_text(12.0), "12.000000");
    EXPECT_EQ(base::fixed6_text(1'234'567 / 1e6), "1.234567");
    // 0.4 of the last place rounds down to zero, 0.6 rounds up to one.
    EXPECT_EQ(base::fixed6_text(0.0000004), "0.000000");
    EXPECT_EQ(base::fixed6_text(0.0000006), "0.000001");
    EXPECT_EQ(base::fixed6_text(std::numeric_limits<double>::infinity()), "+Inf");
}

}  // namespace
