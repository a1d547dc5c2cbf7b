#pragma once
// Release versions: "major.minor.patch" with an optional "-pre-release" suffix, how two of them
// compare, and where the remote package manifest states one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace update_check {

// The version of this build: the running version the checker compares against.
std::string_view build_version();

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // The text after the first "-"; never empty when present.
    std::optional<std::string> pre_release;

    friend bool operator==(const Version&, const Version&) = default;
};

// "1.2.3" or "1.2.3-rc.1". Errors: "pre-release version must not be empty", "missing minor
// version", "missing patch version", "version must contain major.minor.patch", or a number's
// error; build metadata ("+build") and a leading "v" are not versions.
base::Result<Version> parse_version(std::string_view text);

// Whether `candidate` is a later release than `current`: numbers first; on equal numbers a
// release is later than a pre-release of it, and pre-releases compare as byte strings.
bool is_newer(const Version& candidate, const Version& current);

// The quoted `version` of the manifest's [package] table (trimmed, and a valid version).
// Errors: "update manifest package version must be a quoted string", "update manifest package
// version is unsupported" (with the version's error as cause), "update manifest has no [package]
// version".
base::Result<std::string> package_version(std::string_view manifest);

}  // namespace update_check
