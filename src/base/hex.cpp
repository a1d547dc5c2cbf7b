/*
 * Writes each byte as two table lookups, high half first: 0x3c becomes "3c".
 */
#include "base/hex.h"

namespace base {

namespace {

std::string hex_of(const unsigned char* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(size * 2, '0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return out;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) { return hex_of(bytes.data(), bytes.size()); }

std::string to_hex(std::string_view bytes) {
    // Unsigned bytes keep the table index within 0 to 15; a negative char would shift to a
    // negative index.
    return hex_of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace base
