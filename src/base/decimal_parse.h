#pragma once
// Reads an unsigned decimal number from configuration and command-line text.

#include <cstdint>
#include <limits>
#include <string_view>

#include "base/error.h"

namespace base {

// Decimal digits with an optional leading "+", at most `max`. Errors: "cannot parse integer from
// empty string", "invalid digit found in string", "number too large to fit in target type".
Result<std::uint64_t> parse_decimal(std::string_view text,
                                    std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

}  // namespace base
