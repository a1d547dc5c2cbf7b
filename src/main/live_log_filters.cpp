/*
 * Tests access-log entries against the console's filters and turns them into terminal text. An
 * entry stays a parsed JSON value: small readers fetch a member by name and give "-", 0 or no
 * value when the entry is no object or the member is absent or of another kind, so an odd entry is
 * still printed. The filter test and the printer share these readers, so a filter compares with
 * the text the line shows, before escaping. Nothing is kept between calls; the caller owns the
 * filters and the output string.
 */
#include "main/live_log_filters.h"

#include <iterator>

#include <fmt/format.h>

#include "base/decimal_parse.h"
#include "json/value.h"
#include "json/write.h"

namespace cli {

namespace {

// Printed for an absent text, and also what the filter test compares with in that case.
constexpr std::string_view kAbsent = "-";

// ASCII only and independent of the locale; bytes of multi-byte UTF-8 characters pass unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The pointer leads into `entry` and is valid only while that value lives unchanged. Null covers
// both an entry that is no object and an absent name.
const boost::json::value* member(const boost::json::value& entry, std::string_view name) {
    const auto* object = entry.if_object();
    if (object == nullptr) return nullptr;
    return object->if_contains(name);
}

std::string_view text_or_dash(const boost::json::value& entry, std::string_view name) {
    return log_optional_string(entry, name).value_or(kAbsent);
}

// Only a number held in the unsigned kind counts; get_uint64 requires that kind, so the test must
// come first.
std::optional<std::uint64_t> unsigned_member(const boost::json::value& entry, std::string_view name) {
    const boost::json::value* value = member(entry, name);
    if (value == nullptr || !value->is_uint64()) return std::nullopt;
    return value->get_uint64();
}

std::uint64_t number_or_zero(const boost::json::value& entry, std::string_view name) {
    return unsigned_member(entry, name).value_or(0);
}

// With "5xx" the prefix is "5", and 503 / 100 = 5 passes while 404 / 100 = 4 does not. Without the
// "xx" ending the whole number must be equal. A filter that does not parse as a number lets
// nothing through.
bool status_passes(std::string_view filter, std::uint64_t status) {
    if (filter.size() >= 2 && filter.ends_with("xx")) {
        const std::string_view prefix = filter.substr(0, filter.size() - 2);
        const auto klass = base::parse_decimal(prefix);
        return klass && *klass == status / 100;
    }
    const auto exact = base::parse_decimal(filter);
    return exact && *exact == status;
}

// The JSON text of a member, "-" when it is missing.
std::string json_or_dash(const boost::json::value& entry, std::string_view name) {
    const boost::json::value* value = member(entry, name);
    if (value == nullptr) return std::string(kAbsent);
    return json::to_compact(*value);
}

// UTC time of day; the date is dropped by the remainder. 1700000000123 ms gives 80000 s into the
// day, printed as 22:13:20.123Z. An entry without a time counts as 0 and shows 00:00:00.000Z.
std::string time_of_day(std::uint64_t time_ms) {
    const std::uint64_t day = (time_ms / 1000) % 86'400;
    return fmt::format("{:02}:{:02}:{:02}.{:03}Z", day / 3600, (day % 3600) / 60, day % 60, time_ms % 1000);
}

}  // namespace

// The view points into the entry's own string, so it must not outlive the entry. An empty string
// is still a value here, unlike JSON null, which gives none.
std::optional<std::string_view> log_optional_string(const boost::json::value& entry, std::string_view name) {
    const boost::json::value* value = member(entry, name);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const boost::json::string& text = value->get_string();
    return std::string_view(text.data(), text.size());
}

// Active filters are combined with "and": the first one that fails rejects the entry, and with
// none active everything passes.
bool live_log_matches(const boost::json::value& entry, const LiveLogFilters& filters) {
    const auto exact = [&](const std::optional<std::string>& filter, std::string_view name) {
        // An entry lacking the member is compared as "-", so it fails a filter such as host=web1
        // instead of slipping through.
        return !filter || equal_ascii_nocase(text_or_dash(entry, name), *filter);
    };
    if (!exact(filters.host, "host") || !exact(filters.vhost, "vhost") || !exact(filters.backend, "backend") ||
        !exact(filters.route, "route") || !exact(filters.client, "client_ip") || !exact(filters.method, "method") ||
        !exact(filters.transport, "transport") || !exact(filters.cache, "cache")) {
        return false;
    }
    if (filters.path && !text_or_dash(entry, "path").starts_with(*filters.path)) return false;
    // An absent status becomes 0, which fails a filter like "2xx" and does not count as a server
    // error below.
    const std::uint64_t status = number_or_zero(entry, "status");
    if (filters.status && !status_passes(*filters.status, status)) return false;
    // The limit itself passes: with 250, an entry of 250 ms stays and one of 249 ms goes. An
    // absent duration counts as 0 ms.
    if (filters.slow_ms && number_or_zero(entry, "duration_ms") < *filters.slow_ms) return false;
    // A status below 500 can still be a failure: a 200 with an "upstream_error" text passes. The
    // members count by being strings, even empty ones; null does not count.
    if (filters.errors) {
        const bool failed = status >= 500 || log_optional_string(entry, "upstream_error") ||
                            log_optional_string(entry, "websocket_error") ||
                            log_optional_string(entry, "h3_reset_code");
        if (!failed) return false;
    }
    return true;
}

std::string live_filters_summary(const LiveLogFilters& filters) {
    std::string out;
    // Puts the space before every part but the first, so the result has none at either end and an
    // empty result still means that nothing is set.
    const auto part = [&out](std::string_view text) {
        if (!out.empty()) out += ' ';
        out += text;
    };
    const auto text = [&](std::string_view key, const std::optional<std::string>& value) {
        if (value) part(fmt::format("{}={}", key, *value));
    };
    text("host", filters.host);
    text("vhost", filters.vhost);
    text("backend", filters.backend);
    text("route", filters.route);
    text("client", filters.client);
    text("method", filters.method);
    text("transport", filters.transport);
    text("cache", filters.cache);
    text("status", filters.status);
    text("path", filters.path);
    if (filters.errors) part("errors=on");
    if (filters.slow_ms) part(fmt::format("slow>={}ms", *filters.slow_ms));
    if (filters.detail) part("detail=on");
    if (filters.paused) part("paused");
    return out.empty() ? std::string("none") : out;
}

// The order of the tests matters: `value` must be known to hold something before it is
// dereferenced. The stored string is a copy, so the typed line may go away afterwards.
void set_live_filter(std::optional<std::string>& field, std::optional<std::string_view> value) {
    if (!value || value->empty() || *value == "*" || *value == "-" || *value == "off") {
        field.reset();
        return;
    }
    field = std::string(*value);
}

std::string terminal_safe(std::string_view text, bool line_feeds) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && !(line_feeds && byte == '\n')) || byte == 0x7f) {
            out += fmt::format("\\u{:04x}", byte);
        } else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080..U+009F, the C1 controls.
            out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
            // Skips the second byte, which the escape already stands for.
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

void print_live_entry(std::string& out, const boost::json::value& entry, bool detail) {
    // Escapes after the "-" fallback, so the format calls below can take any text member through
    // this one helper.
    const auto text = [&](std::string_view name) { return terminal_safe(text_or_dash(entry, name)); };
    // The widths are minimums: short values are padded to line up, longer ones are printed whole.
    fmt::format_to(std::back_inserter(out),
                   "{} #{:<7} {:<4} {:<5} {}{} -> {} {:>5}ms  vhost={} backend={} {} cache={} outcome={} client={}\n",
                   time_of_day(number_or_zero(entry, "time_ms")), number_or_zero(entry, "id"), text("transport"),
                   text("method"), text("host"), text("path"), number_or_zero(entry, "status"),
                   number_or_zero(entry, "duration_ms"), text("vhost"), text("backend"), text("http_version"),
                   text("cache"), text("outcome"), text("client_ip"));
    if (const auto error = log_optional_string(entry, "upstream_error")) {
        fmt::format_to(std::back_inserter(out), "    upstream_error={}\n", terminal_safe(*error));
    }
    if (const auto error = log_optional_string(entry, "websocket_error")) {
        fmt::format_to(std::back_inserter(out), "    websocket_error={}\n", terminal_safe(*error));
    }
    if (!detail) return;
    // Kept optional so that an absent upstream status prints as "-" and not as a status of 0.
    const auto upstream_status = unsigned_member(entry, "upstream_status");
    // The two "enabled" members are printed as JSON text, so true, false and null stay distinct
    // from an absent member's "-".
    fmt::format_to(std::back_inserter(out),
                   "    route={} upstream_status={} cache_reason={} cache_enabled={} transform_enabled={} "
                   "websocket_bootstrap={} websocket_phase={} h3_reset={} bytes={}/{}\n",
                   text("route"), upstream_status ? std::to_string(*upstream_status) : std::string(kAbsent),
                   text("cache_reason"), terminal_safe(json_or_dash(entry, "cache_effective_enabled")),
                   terminal_safe(json_or_dash(entry, "transform_effective_enabled")), text("websocket_bootstrap"),
                   text("websocket_phase"), text("h3_reset_code"), number_or_zero(entry, "request_bytes"),
                   number_or_zero(entry, "response_bytes"));
}

}  // namespace cli
