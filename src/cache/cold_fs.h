#pragma once
// File work of the cold tier, blocking (run on the blocking pool). Directories are created
// 0700 and files 0600 without following a symbolic link in the last component: cached bodies
// may be private answers.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace cache::cold_fs {

// Creates `dir` and its missing parents (0700). Fails when a component exists and is not a
// directory, or when `dir` itself is a symbolic link.
std::error_code make_directories(const std::filesystem::path& dir);
// Creates or truncates the file and writes `bytes` whole.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes);
std::error_code move_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes one file (not a directory); a missing file counts as removed.
void remove_file(const std::filesystem::path& path);
// Removes a directory and everything below it; "not found" is success. A symbolic link is
// removed, never followed.
std::error_code remove_tree(const std::filesystem::path& dir);

}  // namespace cache::cold_fs
