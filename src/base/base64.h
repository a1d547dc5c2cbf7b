#pragma once
// Base64 with the standard alphabet and padding (RFC 4648, section 4), and the character values
// and canonical unpadded forms that other encodings built on Base64 check.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict decoding: only the standard alphabet, no white space, a length that is a multiple of 4,
// at most two "=" and only at the end, and unused bits of the last character zero. Anything else
// fails with "invalid Base64".
Result<std::string> base64_decode(std::string_view text);

// The standard alphabet ("+" and "/" for 62 and 63) or the URL- and file-name-safe one ("-", "_";
// RFC 4648, section 5).
enum class Base64Alphabet : std::uint8_t { standard, url };

// The 6-bit value of `c` in the alphabet; -1 for any other byte, "=" included.
int base64_value(char c, Base64Alphabet alphabet = Base64Alphabet::standard) noexcept;

// The number of bytes canonical unpadded text decodes to: characters of the alphabet only, a
// length that is not one more than a multiple of 4, and the unused low bits of the last character
// zero. Nothing when the text is not in that form.
std::optional<std::size_t> unpadded_base64_size(std::string_view text, Base64Alphabet alphabet) noexcept;

}  // namespace base
