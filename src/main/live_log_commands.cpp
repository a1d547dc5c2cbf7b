/*
 * Turns one typed line into a filter change or printed text for the live-log console.
 * handle_live_command splits the line into words, lower-cases the first as the command, takes the
 * second as its value and passes both to perform. The command works on a copy of the filters and
 * on a local output string, and both reach the caller only when it succeeds. A failure leaves the
 * filters as they were and puts its message in the error text. The log window is only read.
 */
#include "main/live_log_commands.h"

#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/decimal_parse.h"
#include "base/error.h"
#include "json/value.h"
#include "json/write.h"

namespace cli {

namespace {

constexpr std::string_view kHelp =
    "Commands (plain values, no regex):\n"
    "  host|vhost|backend|route|client|method|transport|cache <value|*>\n"
    "  path <prefix|*>                 status <200|2xx|3xx|4xx|5xx|*>\n"
    "  errors <on|off>                 slow <milliseconds|off>\n"
    "  detail <on|off>                 show <request-id>\n"
    "  filters  reset  pause  resume  clear  help  quit\n";

// Terminal escape sequences: erase the whole screen, then move the cursor to its top left corner.
constexpr std::string_view kClear = "\x1b[2J\x1b[H";

// Compares against fixed ASCII characters, so the result does not depend on the locale and the
// bytes of a multi-byte UTF-8 character never split a word.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The returned views point into the caller's line, which must outlive them. "  status  4xx " gives
// "status" and "4xx"; a blank line gives no words.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        // After trailing spaces both scans stop at the end with start equal to i, and no empty
        // word is added.
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

void ascii_upper(std::optional<std::string>& value) {
    if (value) *value = base::to_upper_ascii(*value);
}

// A missing value clears too, so "slow" alone acts like "slow off".
bool clears(std::optional<std::string_view> value) { return !value || *value == "*" || *value == "off"; }

// Anything else, a missing value included, means off. The comparison is case-sensitive: "errors
// ON" switches errors off.
bool switch_on(std::optional<std::string_view> value) {
    return value && (*value == "on" || *value == "1" || *value == "true");
}

// The field a text filter command sets, or nullptr.
std::optional<std::string>* text_field(LiveLogFilters& filters, std::string_view command) {
    if (command == "host") return &filters.host;
    if (command == "vhost") return &filters.vhost;
    if (command == "backend") return &filters.backend;
    if (command == "route") return &filters.route;
    if (command == "client") return &filters.client;
    if (command == "method") return &filters.method;
    if (command == "transport") return &filters.transport;
    if (command == "cache") return &filters.cache;
    if (command == "path") return &filters.path;
    return nullptr;
}

// Accepts a class such as "4xx" or a single code such as "404", both stored as text. "600" parses
// but fails the range check, and the filter keeps its earlier value.
base::Status set_status(LiveLogFilters& filters, std::optional<std::string_view> value) {
    if (clears(value)) {
        filters.status.reset();
        return {};
    }
    if (*value == "1xx" || *value == "2xx" || *value == "3xx" || *value == "4xx" || *value == "5xx") {
        filters.status = std::string(*value);
        return {};
    }
    const auto number = base::parse_decimal(*value, 65'535);
    if (!number || *number < 100 || *number > 599) return base::fail("status expects 100..599 or 1xx..5xx");
    filters.status = base::to_lower_ascii(*value);
    return {};
}

base::Status set_slow(LiveLogFilters& filters, std::optional<std::string_view> value) {
    if (clears(value)) {
        filters.slow_ms.reset();
        return {};
    }
    auto number = base::parse_decimal(*value);
    if (!number) return base::fail(std::move(number.error()).context("slow expects milliseconds or off"));
    filters.slow_ms = *number;
    return {};
}

base::Status show(const LiveLogWindow& window, std::optional<std::string_view> value, std::string& out) {
    auto id = base::parse_decimal(value.value_or(""));
    if (!id) return base::fail(std::move(id.error()).context("show expects a request id"));
    // An id that is not in the window is an ordinary answer, not an error, so the command still
    // succeeds.
    if (const boost::json::value* entry = window.find(*id)) {
        // The writer escapes the control characters of strings but DEL and the C1 controls.
        out += terminal_safe(json::to_pretty(*entry), true);
        out += '\n';
    } else {
        out += fmt::format("request #{} is no longer in the local live-log window\n", *id);
    }
    return {};
}

void summary(const LiveLogFilters& filters, std::string& out) {
    out += "filters: ";
    out += live_filters_summary(filters);
    out += '\n';
}

// Performs one command; nullopt for quit.
std::optional<base::Status> perform(std::string_view command, std::optional<std::string_view> value,
                                    LiveLogFilters& filters, const LiveLogWindow& window, std::string& out) {
    if (command == "help" || command == "?") {
        out += kHelp;
        return base::Status{};
    }
    if (command == "quit" || command == "exit" || command == "q") return std::nullopt;
    // The pointer leads into the filters passed in, so writing through it changes the caller's
    // working copy.
    if (std::optional<std::string>* field = text_field(filters, command)) {
        set_live_filter(*field, value);
        // Upper-cased after the value is stored, so "method get" filters on "GET"; a cleared field
        // stays cleared.
        if (command == "method" || command == "cache") ascii_upper(*field);
        summary(filters, out);
        return base::Status{};
    }
    if (command == "status" || command == "slow") {
        base::Status set = command == "status" ? set_status(filters, value) : set_slow(filters, value);
        // The summary follows only an accepted value; on a failure the caller prints the error
        // alone.
        if (set) summary(filters, out);
        return set;
    }
    if (command == "errors" || command == "detail") {
        (command == "errors" ? filters.errors : filters.detail) = switch_on(value);
        summary(filters, out);
        return base::Status{};
    }
    if (command == "pause" || command == "resume") {
        filters.paused = command == "pause";
        out += filters.paused ? "paused\n" : "resumed\n";
        summary(filters, out);
        return base::Status{};
    }
    if (command == "reset") {
        // Replaces the whole record, so the pause and detail switches return to their defaults
        // along with the filters.
        filters = LiveLogFilters{};
        out += "filters cleared\n";
        summary(filters, out);
        return base::Status{};
    }
    if (command == "filters") {
        summary(filters, out);
        return base::Status{};
    }
    if (command == "clear") {
        out += kClear;
        return base::Status{};
    }
    if (command == "show") return show(window, value, out);
    return base::fail(fmt::format("unknown live-log command '{}' (type help)", command));
}

}  // namespace

std::string_view live_log_help() { return kHelp; }

CommandOutcome handle_live_command(std::string_view line, LiveLogFilters& filters, const LiveLogWindow& window,
                                   bool interactive, ConsoleText& text) {
    const std::vector<std::string_view> words = words_of(line);
    if (!words.empty()) {
        const std::string command = base::to_lower_ascii(words[0]);
        // Words after the second are ignored: "path /a b" filters on "/a".
        const std::optional<std::string_view> value =
            words.size() > 1 ? std::optional<std::string_view>(words[1]) : std::nullopt;
        LiveLogFilters changed = filters;
        std::string out;
        // Two layers: an empty optional means quit, while a present status tells whether the
        // command succeeded.
        const std::optional<base::Status> done = perform(command, value, changed, window, out);
        // Returns before the prompt is added, leaving both texts untouched.
        if (!done) return CommandOutcome::quit;
        if (*done) {
            filters = std::move(changed);
            text.out += out;
        } else {
            text.err += "command error: " + done->error().joined() + "\n";
        }
    }
    // A blank line skips the block above and gets just a new prompt; a failed command gets one as
    // well.
    if (interactive) text.out += "> ";
    return CommandOutcome::go_on;
}

}  // namespace cli
