#pragma once
// Hexadecimal text of byte strings.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Two lower-case hexadecimal digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

}  // namespace base
