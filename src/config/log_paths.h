#pragma once
// Where access-log files may go. A log file is appended to by the server with its own rights, so
// a path that resolves into the data directory (the store, the TLS keys, the setup token) or
// into the kernel's pseudo file systems would let a configuration change corrupt the system's own
// files. Paths are resolved through the symbolic links that exist at validation.

#include <filesystem>
#include <optional>

#include "base/error.h"
#include "model/logging/settings.h"

namespace config {

// Checks the switched-on file sink's path (combined mode) or directory (per-vhost mode): its
// messages name the key. `data_dir` absent: only the pseudo file systems are refused.
base::Status check_log_paths(const logging::Settings& settings, const std::optional<std::filesystem::path>& data_dir);

}  // namespace config
