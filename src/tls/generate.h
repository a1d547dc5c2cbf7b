#pragma once
// Self-signed certificates: the default pair that start-up guarantees, and the command line's
// `generate` and `import`. All block on the file system; start-up runs them on the blocking pool.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tls {

// Generates an ECDSA P-256 key and a self-signed certificate for `names` (1..32; IP address
// literals become iPAddress entries, every other name a normalised dNSName) and stores them as
// N.key / N.pem. The caller has prepared the directory and holds its lock.
base::Status generate_locked(const std::filesystem::path& directory, std::string_view name,
                             std::vector<std::string> names);

// Makes sure "default.pem" / "default.key" exist and load, generating them on the first start.
base::Status initialize_default(const std::filesystem::path& directory);

// The command line's pair operations; both refuse the name "default".
base::Status generate(const std::filesystem::path& directory, std::string_view name, std::vector<std::string> names);
base::Status import(const std::filesystem::path& directory, std::string_view name,
                    const std::filesystem::path& certificate_source, const std::filesystem::path& key_source);

// The names of the default pair, in certificate order.
std::vector<std::string> default_pair_names();

}  // namespace tls
