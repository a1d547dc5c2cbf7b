/*
 * Picks the data directory by looking for the store file, leaving a directory that was not a
 * default untouched.
 */
#include "main/livelogs_data_dir.h"

#include <system_error>

namespace cli {
namespace {

constexpr const char* kStoreFile = "config.sqlite3";

bool holds_regular_file(const std::filesystem::path& path) {
    // With the error code, a path that cannot be examined counts as holding no store instead of
    // throwing.
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

}  // namespace

std::filesystem::path livelogs_data_dir(const std::filesystem::path& parsed, ValueSource source,
                                        const std::filesystem::path& system_dir) {
    // When neither directory holds the store, the parsed one is returned.
    if (source == ValueSource::default_value && !holds_regular_file(parsed / kStoreFile) &&
        holds_regular_file(system_dir / kStoreFile)) {
        return system_dir;
    }
    return parsed;
}

}  // namespace cli
