#pragma once
// Reading a configuration file named on the command line (`config validate`, `config apply`).
// Blocking: run it on the blocking pool.

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "model/config/document.h"

namespace config {

inline constexpr std::size_t kMaxConfigFileBytes = 262'144;

// The file's bytes: its size is checked first, then at most one byte more than the limit is
// read, so a file that grew in between is refused too ("config file exceeds 256 KiB").
// Operating-system errors are returned as their own message.
base::Result<std::string> read_config_file_bytes(const std::filesystem::path& path);

// The bytes read as one document in the plain flavour; a reading error names line and column.
base::Result<Config> parse_config_file(std::string_view bytes);

}  // namespace config
