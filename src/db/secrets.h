#pragma once
// Session and credential secrets as the store keeps them.

#include <string>
#include <string_view>

#include "base/error.h"

namespace db {

// 32 bytes of the system's random source as 64 lowercase hexadecimal digits.
base::Result<std::string> random_secret();

// SHA-256 of the text's bytes as 64 lowercase hexadecimal digits.
std::string secret_hash(std::string_view text);

// Compares two texts without an early exit on the first differing byte.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace db
