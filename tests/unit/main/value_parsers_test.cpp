#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "main/value_parsers.h"

namespace cli {
namespace {

TEST(ValueParsers, DecimalUnsignedIntegers) {
    EXPECT_EQ(parse_u64("0"), 0u);
    EXPECT_EQ(parse_u64("+7"), 7u);
    EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615u);
    EXPECT_EQ(parse_usize("4097"), 4097u);

    const std::vector<std::pair<std::string, std::string>> errors = {
        {"", "cannot parse integer from empty string"},
        {"+", "invalid digit found in string"},
        {"-1", "invalid digit found in string"},
        {"12a", "invalid digit found in string"},
        {" 1", "invalid digit found in string"},
        {"0x10", "invalid digit found in string"},
        {"18446744073709551616", "number too large to fit in target type"},
        {"99999999999999999999999", "number too large to fit in target type"},
    };
    for (const auto& [text, message] : errors) {
        auto parsed = parse_u64(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().message(), message) << text;
    }
}

}  // namespace
}  // namespace cli
