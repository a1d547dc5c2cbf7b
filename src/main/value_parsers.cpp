#include "main/value_parsers.h"

#include <limits>

namespace cli {
namespace {

base::Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.empty()) return base::fail("cannot parse integer from empty string");
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return base::fail("invalid digit found in string");
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return base::fail("invalid digit found in string");
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return base::fail("number too large to fit in target type");
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

base::Result<std::uint64_t> parse_u64(std::string_view text) {
    return parse_unsigned(text, std::numeric_limits<std::uint64_t>::max());
}

base::Result<std::size_t> parse_usize(std::string_view text) {
    return parse_unsigned(text, std::numeric_limits<std::size_t>::max());
}

}  // namespace cli
