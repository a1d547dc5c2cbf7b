/*
 * Validates the logging configuration without opening or contacting any destination. File,
 * Logstash and Loki targets are checked only when enabled, while the Loki token name, Loki labels
 * and the format maps are checked regardless. The first broken rule ends the check and its message
 * becomes the result. The helpers work on plain text, with URL and authority parsing left to the
 * shared readers.
 */
#include "model/logging/settings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "model/config/authority.h"
#include "model/config/text.h"
#include "url/url.h"

namespace logging {
namespace {

// The entry fields `format.fields` may name as a source.
constexpr std::array<std::string_view, 23> kSourceFields = {
    "id",
    "host",
    "path",
    "vhost",
    "cache",
    "method",
    "status",
    "backend",
    "time_ms",
    "outcome",
    "transport",
    "client_ip",
    "duration_ms",
    "http_version",
    "cache_reason",
    "h3_reset_code",
    "request_bytes",
    "upstream_error",
    "response_bytes",
    "websocket_phase",
    "websocket_error",
    "upstream_status",
    "websocket_bootstrap",
};

bool is_word_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Letters and digits are ASCII only, and a leading digit is allowed. As each accepted character is
// one byte, `max` is also a character count.
bool is_word(std::string_view text, std::size_t max) {
    if (text.empty() || text.size() > max) return false;
    for (char c : text) {
        if (!is_word_byte(c)) return false;
    }
    return true;
}

bool has_content(std::string_view text, std::size_t max) {
    // Text of nothing but whitespace is refused, yet the length limit applies to the untrimmed
    // text, so surrounding spaces count towards it.
    return !config::trim_unicode_whitespace(text).empty() && text.size() <= max;
}

bool valid_output_name(std::string_view name) {
    return !name.empty() && name.size() <= 128 && !config::has_control_character(name);
}

base::Status validate_logstash_address(std::string_view address) {
    constexpr std::string_view kMessage = "logging.logstash.address must be host:port";
    // "@" is refused by the authority reader already; it stays refused whatever that reader says.
    auto authority = config::split_authority(address);
    if (!authority) return base::fail(std::move(authority.error()).context(std::string(kMessage)));
    // Both parts are required: "logs.example" has no port and ":5044" has no host.
    if (authority->host.empty() || authority->port.empty()) return base::fail(std::string(kMessage));
    std::uint32_t port = 0;
    for (char c : authority->port) {
        if (c < '0' || c > '9') return base::fail(std::string(kMessage));
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing inside the loop keeps a long digit string from overflowing. "70000" is 7000
        // after four digits and fails on the fifth.
        if (port > 65535) return base::fail(std::string(kMessage));
    }
    if (address.find('@') != std::string_view::npos) return base::fail(std::string(kMessage));
    return {};
}

base::Status validate_loki_url(std::string_view text) {
    // The length is limited before parsing, so an oversized text never reaches the URL parser.
    if (text.size() > 2048) return base::fail("logging.loki.url is too long");
    auto parsed = url::parse(text);
    if (!parsed) return base::fail(std::move(parsed.error()).context("invalid logging.loki.url"));
    const bool web = parsed->scheme == "http" || parsed->scheme == "https";
    // A web URL whose host is not written right after "//" ("http:///push") counts as one without.
    if (web && (!parsed->host || parsed->slashes_repaired)) {
        return base::fail(base::Error("empty host").context("invalid logging.loki.url"));
    }
    if (!web) return base::fail("logging.loki.url must be HTTP(S)");
    // The password is tested separately from the user name, so a URL that gives a password but no
    // user is refused too.
    if (!parsed->username.empty() || parsed->password_given) {
        return base::fail("credentials in logging.loki.url are forbidden; use bearer_token_env");
    }
    return {};
}

}  // namespace

std::string default_vhost_log_directory() { return "/var/log/zelgate/vhosts"; }

base::Status Settings::validate() const {
    if (file.enabled) {
        // Only the setting used by the chosen mode is checked: `directory` in per-vhost mode,
        // `path` otherwise. The other may be left blank.
        if (file.per_vhost) {
            if (!has_content(file.directory, 1024)) {
                return base::fail("logging.file.directory must be 1..1024 bytes in per-vhost mode");
            }
        } else if (!has_content(file.path, 1024)) {
            return base::fail("logging.file.path must be 1..1024 bytes");
        }
    }
    // A disabled destination may keep an empty or unfinished address without failing the
    // configuration.
    if (logstash.enabled) ZG_TRY_STATUS(validate_logstash_address(logstash.address));
    if (loki.enabled) ZG_TRY_STATUS(validate_loki_url(loki.url));
    // The setting holds the name of a variable, not the token itself. Leaving it unset is fine,
    // but an empty string is refused because a word needs at least one byte.
    if (loki.bearer_token_env && !is_word(*loki.bearer_token_env, 128)) {
        return base::fail("logging.loki.bearer_token_env must be a simple environment variable name");
    }
    if (loki.labels.size() > 32) return base::fail("at most 32 Loki labels are allowed");
    for (const auto& [name, value] : loki.labels) {
        if (!is_word(name, 64)) return base::fail("Loki label names must be 1..64 letters, numbers or underscores");
        // Only the length of a value is limited, and an empty one is accepted.
        if (value.size() > 256) return base::fail("Loki label values must be at most 256 bytes");
    }
    // Each map has its own limit, so 32 mapped and 32 static fields together are still allowed.
    if (format.fields.size() > 32 || format.static_fields.size() > 32) {
        return base::fail("structured log format allows at most 32 mapped and 32 static fields");
    }
    for (const auto& [output, source] : format.fields) {
        if (!valid_output_name(output)) {
            return base::fail("structured log output field names must be 1..128 bytes without controls");
        }
        // The source has to match a listed name exactly, case included: "status" is found,
        // "Status" is not. The output name on the left is free text within its own limits.
        if (std::find(kSourceFields.begin(), kSourceFields.end(), source) == kSourceFields.end()) {
            return base::fail("unknown structured log source field: " + source);
        }
    }
    for (const auto& [output, text] : format.static_fields) {
        if (!valid_output_name(output)) {
            return base::fail("structured log output field names must be 1..128 bytes without controls");
        }
        if (text.size() > 1024) return base::fail("structured log static value is too long");
    }
    return {};
}

}  // namespace logging
