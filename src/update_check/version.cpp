/*
 * Reads versions as three numbers with an optional suffix, orders them, and finds the one a
 * package manifest states. package_version scans the manifest line by line and uses parse_version
 * only as a check, returning the text itself, which the status parses again when it compares
 * releases with is_newer.
 */
#include "update_check/version.h"

#include <vector>

#include "base/ascii.h"
#include "base/decimal_parse.h"

#ifndef ZG_VERSION
#error "ZG_VERSION must be defined by the build"
#endif

namespace update_check {

std::string_view build_version() { return ZG_VERSION; }

base::Result<Version> parse_version(std::string_view text) {
    Version version;
    std::string_view numbers = text;
    // The first dash ends the numbers, so "1.2.3-rc-1.4" splits into "1.2.3" and "rc-1.4", and the
    // dots after it are never counted as fields.
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        numbers = text.substr(0, dash);
        auto pre = text.substr(dash + 1);
        if (pre.empty()) return base::fail("pre-release version must not be empty");
        version.pre_release = std::string(pre);
    }
    std::vector<std::string_view> fields;
    // At least one field is always pushed, even for empty text, so fields[0] exists below. "1..3"
    // gives an empty middle field, which goes to parse_decimal like any other.
    for (std::size_t at = 0;;) {
        auto dot = numbers.find('.', at);
        fields.push_back(numbers.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
        if (dot == std::string_view::npos) break;
        at = dot + 1;
    }
    // Each number is read before the next one is looked for.
    version.major = ZG_TRY(base::parse_decimal(fields[0]));
    if (fields.size() < 2) return base::fail("missing minor version");
    version.minor = ZG_TRY(base::parse_decimal(fields[1]));
    if (fields.size() < 3) return base::fail("missing patch version");
    version.patch = ZG_TRY(base::parse_decimal(fields[2]));
    // Extra fields are reported last: in "1.x.3.4" the error is about "x", not about the count.
    if (fields.size() > 3) return base::fail("version must contain major.minor.patch");
    return version;
}

bool is_newer(const Version& candidate, const Version& current) {
    if (candidate.major != current.major) return candidate.major > current.major;
    if (candidate.minor != current.minor) return candidate.minor > current.minor;
    if (candidate.patch != current.patch) return candidate.patch > current.patch;
    // The numbers are equal from here on. 1.2.0 is newer than 1.2.0-rc.1, but not newer than
    // another 1.2.0.
    if (!candidate.pre_release) return current.pre_release.has_value();
    if (!current.pre_release) return false;
    // std::string compares its bytes as unsigned char.
    return *candidate.pre_release > *current.pre_release;
}

base::Result<std::string> package_version(std::string_view manifest) {
    bool in_package = false;
    while (true) {
        auto end = manifest.find('\n');
        std::string_view line = manifest.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        line = base::trim_ascii(line);

        if (!in_package) {
            // Lines before the header are passed over, so a version key in an earlier table is not
            // taken.
            in_package = line == "[package]";
        } else if (!line.empty() && !line.starts_with('#')) {
            // Any further table header ends the search, so the version of a dependency or of a
            // subtable cannot stand in for the package's own.
            if (line.starts_with('[')) break;
            // The whole key is compared, so "version.workspace = true" is passed over and the scan
            // goes on.
            if (auto equals = line.find('=');
                equals != std::string_view::npos && base::trim_ascii(line.substr(0, equals)) == "version") {
                auto value = base::trim_ascii(line.substr(equals + 1));
                // The first version key decides: if its value is not quoted, the result is an
                // error and no later line is tried.
                if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
                    return base::fail("update manifest package version must be a quoted string");
                }
                auto text = base::trim_ascii(value.substr(1, value.size() - 2));
                if (auto parsed = parse_version(text); !parsed) {
                    return base::fail(
                        std::move(parsed.error()).context("update manifest package version is unsupported"));
                }
                return std::string(text);
            }
        }

        if (end == std::string_view::npos) break;
        manifest.remove_prefix(end + 1);
    }
    return base::fail("update manifest has no [package] version");
}

}  // namespace update_check
