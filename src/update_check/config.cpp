/*
 * Turns the defaults text or a set of override values into a checked Config. parse_defaults reads
 * the text line by line into three optionals, and both it and with_overrides finish in validated,
 * so defaults and overrides obey the same rules. The first fault ends the work with an error, and
 * no partly filled Config is returned.
 */
#include "update_check/config.h"

#include <utility>

#include "base/ascii.h"
#include "base/decimal_parse.h"
#include "update_check/embedded_defaults.h"
#include "update_check/version.h"

namespace update_check {
namespace {

constexpr std::string_view kFile = "UPDATE_CHECK.toml";

}  // namespace

base::Result<std::string> parse_string(std::string_view raw, std::string_view key) {
    // A lone quote is both the first and the last byte; without the size test it would pass as an
    // empty string.
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') {
        return base::fail("{} {} must be a quoted string", kFile, key);
    }
    auto inner = raw.substr(1, raw.size() - 2);
    if (inner.find_first_of("\"\\") != std::string_view::npos) {
        return base::fail("{} {} does not support escaped characters", kFile, key);
    }
    return std::string(inner);
}

base::Result<Config> Config::parse_defaults(std::string_view text) {
    std::optional<std::string> repository_url;
    std::optional<std::string> version_url;
    std::optional<std::uint64_t> interval_seconds;

    std::size_t line_number = 0;
    while (true) {
        ++line_number;
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);

        // The cut is made before the value is looked at, so "#" starts a comment even between
        // quotes: "a#b" becomes "a without its closing quote, and parse_string refuses it.
        if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = base::trim_ascii(line);
        if (!line.empty()) {
            // The first "=" splits the line, so a URL may hold more of them, as in a query "?a=b".
            auto equals = line.find('=');
            if (equals == std::string_view::npos) {
                return base::fail("{}:{} must use key = value", kFile, line_number);
            }
            auto key = base::trim_ascii(line.substr(0, equals));
            auto value = base::trim_ascii(line.substr(equals + 1));
            if (key == "repository_url") {
                // A repeated key is no error: the last line that sets it wins.
                repository_url = ZG_TRY(parse_string(value, key));
            } else if (key == "version_url") {
                version_url = ZG_TRY(parse_string(value, key));
            } else if (key == "interval_seconds") {
                auto number = base::parse_decimal(value);
                if (!number) {
                    return base::fail(
                        std::move(number.error()).context("{} interval_seconds must be an integer", kFile));
                }
                interval_seconds = *number;
            } else {
                return base::fail("{} contains unsupported key {}", kFile, key);
            }
        }

        // Tested after the line is handled, so a last line without "\n" still counts; text that
        // ends in "\n" gives one more, empty line, which is skipped.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }

    // Only now is it known that no line set a value; the optionals tell a missing key from an
    // interval of 0.
    if (!repository_url) return base::fail("{} repository_url is required", kFile);
    if (!version_url) return base::fail("{} version_url is required", kFile);
    if (!interval_seconds) return base::fail("{} interval_seconds is required", kFile);
    return validated(*repository_url, *version_url, *interval_seconds);
}

base::Result<Config> Config::embedded() { return parse_defaults(embedded_defaults_text()); }

base::Result<Config> Config::validated(std::string_view repository_url, std::string_view version_url,
                                       std::uint64_t interval_seconds) {
    auto repository = ZG_TRY(validate_http_url("update repository URL", repository_url));
    auto version = ZG_TRY(validate_http_url("update version URL", version_url));
    // Only the upper end is bounded here: 0 passes and later makes poll_loop stop before its first
    // check.
    if (interval_seconds > kMaxIntervalSeconds) {
        return base::fail("update check interval must be at most 31 days (2678400 seconds)");
    }
    while (repository.ends_with('/')) repository.pop_back();
    return Config{.repository_url = std::move(repository),
                  .version_url = std::move(version),
                  .interval_seconds = interval_seconds};
}

base::Result<Config> Config::with_overrides(const std::optional<std::string>& repository_url,
                                            const std::optional<std::string>& version_url,
                                            std::optional<std::uint64_t> interval_seconds) const {
    // Values that were not given pass through validated a second time, which restores the "/" of
    // an empty repository path and strips it again.
    return validated(repository_url.value_or(this->repository_url), version_url.value_or(this->version_url),
                     interval_seconds.value_or(this->interval_seconds));
}

}  // namespace update_check
