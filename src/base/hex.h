#pragma once
// Hexadecimal text of byte strings, and the value of one hexadecimal digit.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Two lower-case hexadecimal digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// The value of a hexadecimal digit in either case; -1 for any other byte.
constexpr int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace base
