#pragma once
// Decimal unsigned integers as the command line takes them: digits with an optional leading "+".
// Errors: "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type".

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace cli {

base::Result<std::uint64_t> parse_u64(std::string_view text);
base::Result<std::size_t> parse_usize(std::string_view text);

}  // namespace cli
