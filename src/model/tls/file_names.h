#pragma once
// The one rule for the names of certificate pair files, applied alike when a pair is stored and
// when it is loaded, so that every pair that can be stored can also be loaded.

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace tls {

inline constexpr std::size_t kMaxFileNameBytes = 96;
inline constexpr std::string_view kFileNameMessage =
    "certificate filenames must be simple relative filenames, not paths";

// 1..96 bytes of ASCII letters, digits, "-", "." and "_", without "..".
bool is_simple_file_name(std::string_view name);

// `is_simple_file_name`, failing with the file-name message.
base::Status check_file_name(std::string_view name);

// The name N of a pair to be stored: both file names, N ".pem" and N ".key", must pass the
// rule that loading applies to them, so N has at most 92 bytes.
base::Status check_pair_name(std::string_view name);

}  // namespace tls
