#pragma once
// Reading a PEM file named on the command line (a certificate or private key issued elsewhere).

#include <cstddef>
#include <filesystem>

#include "base/error.h"
#include "base/secret_buffer.h"

namespace cli {

inline constexpr std::size_t kMaxExternalPem = 131'072;

// Blocking: the path resolved to its canonical form, opened without following a link in its last
// component, checked (a regular file of at most 128 KiB; for a key, no group or other permission
// bits) and read. The bytes live in a wiping buffer.
base::Result<base::SecretBuffer> read_external_pem(const std::filesystem::path& path, bool private_key);

}  // namespace cli
