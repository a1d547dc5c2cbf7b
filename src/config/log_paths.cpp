#include "config/log_paths.h"

#include <string>
#include <system_error>

namespace config {
namespace {

namespace fs = std::filesystem;

// The path with its existing part's symbolic links, "." and ".." resolved; relative paths from
// the working directory. Lexically normal when resolution fails.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) out = fs::absolute(path, ec).lexically_normal();
    return out;
}

bool within(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

base::Status check(const std::string& text, const char* key, const std::optional<fs::path>& data_dir) {
    const fs::path path = resolved(text);
    // (A data directory at the root, as stand-in policies name it, says nothing.)
    if (const fs::path folder = data_dir ? resolved(*data_dir) : fs::path();
        !folder.empty() && folder != folder.root_path() && within(path, folder)) {
        return base::fail("{} must be outside the data directory", key);
    }
    for (const char* system : {"/proc", "/sys", "/dev"}) {
        if (within(path, system)) return base::fail("{} must not be under /proc, /sys or /dev", key);
    }
    return {};
}

}  // namespace

base::Status check_log_paths(const logging::Settings& settings, const std::optional<fs::path>& data_dir) {
    const auto& file = settings.file;
    if (!file.enabled) return {};
    if (file.per_vhost) return check(file.directory, "logging.file.directory", data_dir);
    return check(file.path, "logging.file.path", data_dir);
}

}  // namespace config
