/*
 * Folds the digits left to right into one value, testing the limit before each step.
 */
#include "base/decimal_parse.h"

namespace base {

Result<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
    if (text.empty()) return fail("cannot parse integer from empty string");
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return fail("invalid digit found in string");
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Divides the limit rather than multiplying the value, which could wrap: with max 255 and
        // value 25, digit 6 gives 24 and fails, digit 5 gives 25 and passes.
        if (value > (max - digit) / 10) return fail("number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace base
