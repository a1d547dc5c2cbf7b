#pragma once
// Settings of the release checker: the defaults compiled into the executable (UPDATE_CHECK.toml),
// overridden per value by the serve command's options, and validated before serve starts anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace update_check {

// 31 days; 0 turns the checker off.
inline constexpr std::uint64_t kMaxIntervalSeconds = 2'678'400;

struct Config {
    // The project's repository page (shown, never fetched), normalised, without trailing "/".
    std::string repository_url;
    // The remote package manifest that carries the released version, normalised.
    std::string version_url;
    std::uint64_t interval_seconds = 3600;

    // The validated defaults embedded in the executable.
    static base::Result<Config> embedded();
    // Reads defaults in the UPDATE_CHECK.toml format (one `key = value` per line, `#` comments).
    static base::Result<Config> parse_defaults(std::string_view text);
    // Checks both URLs and the interval and returns the settings in normalised form.
    static base::Result<Config> validated(std::string_view repository_url, std::string_view version_url,
                                          std::uint64_t interval_seconds);

    // These settings with each given value replaced, validated again under the same rules.
    base::Result<Config> with_overrides(const std::optional<std::string>& repository_url,
                                        const std::optional<std::string>& version_url,
                                        std::optional<std::uint64_t> interval_seconds) const;

    friend bool operator==(const Config&, const Config&) = default;
};

// A double-quoted value of the defaults file, without escapes; key names the setting in errors.
base::Result<std::string> parse_string(std::string_view raw, std::string_view key);

// An absolute http(s) URL with a host and no credentials, returned in normalised form (scheme and
// host in lower case, default port dropped, dot segments removed, empty path written as "/").
// label names the setting in errors ("update version URL").
base::Result<std::string> validate_http_url(std::string_view label, std::string_view text);

}  // namespace update_check
