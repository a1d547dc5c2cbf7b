#pragma once
// Base64 with the standard alphabet and padding (RFC 4648, section 4).

#include <cstdint>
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

}  // namespace base
