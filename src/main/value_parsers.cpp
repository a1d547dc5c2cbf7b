/*
 * Parses unsigned command-line numbers through the shared decimal parser; `parse_usize` passes its
 * own type's maximum as the limit.
 */
#include "main/value_parsers.h"

#include <limits>

#include "base/decimal_parse.h"

namespace cli {

base::Result<std::uint64_t> parse_u64(std::string_view text) { return base::parse_decimal(text); }

base::Result<std::size_t> parse_usize(std::string_view text) {
    return base::parse_decimal(text, std::numeric_limits<std::size_t>::max());
}

}  // namespace cli
