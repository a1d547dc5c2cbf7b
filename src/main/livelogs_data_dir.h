#pragma once
// The data directory of --livelogs: a directory that only came from the default falls back to the
// system data directory when that one holds the store and the default does not.

#include <filesystem>

#include "main/arg_matches.h"

namespace cli {

inline constexpr const char* kSystemDataDir = "/var/lib/zelgate";

std::filesystem::path livelogs_data_dir(const std::filesystem::path& parsed, ValueSource source,
                                        const std::filesystem::path& system_dir = kSystemDataDir);

}  // namespace cli
