#pragma once
// The profile layout under the certificate directory: one profile directory in "acme" per
// certificate id, provider and environment, holding certbot's state, its logs and the
// "profile.json" record of what was issued. The adapter makes and owns it; the server only
// names its log directory and reads the record back.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/tls/settings.h"

namespace acme {

// "<environment>-<id>" for rfc2136, "<environment>-<id>-<provider>" for every other provider.
std::string profile_name(std::string_view certificate_id, std::string_view provider, std::string_view environment);

// <directory>/acme/<profile>/logs as text, bytes that are not UTF-8 replaced. Touches no file.
std::string certbot_log_directory(const std::filesystem::path& directory, std::string_view provider,
                                  std::string_view environment, std::string_view certificate_id);

// The names an installed ACME certificate was issued for, as its profile record stores them
// (wildcard prefixes kept). Blocking: reads "profile.json" (private, regular, at most 16 KiB).
base::Result<std::vector<std::string>> profile_domains(const std::filesystem::path& directory,
                                                       const tls::Certificate& certificate);

}  // namespace acme
