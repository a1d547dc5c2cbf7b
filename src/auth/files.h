#pragma once
// The one-time setup token in the data directory. All calls block.

#include <filesystem>
#include <string>

#include "base/error.h"

namespace auth::files {

// The one-time setup token of `setup-token` in the directory: a private regular file (not a
// link, at most 128 bytes, no group or other permission bits) holding 64 hexadecimal digits
// between optional white space; the trimmed text, letter case as stored.
base::Result<std::string> load_setup_token(const std::filesystem::path& directory);

// The token of `setup-token`, creating the file (exclusively, mode 0600, never through a link,
// flushed to disk) with a fresh token and a line feed when it does not exist.
base::Result<std::string> load_or_create_setup_token(const std::filesystem::path& directory);

}  // namespace auth::files
