#pragma once
// The live-log console's local filters and display switches, the test of one access-log entry
// against them, their one-line summary and the printed form of an entry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace cli {

// All absent or off at start; the console commands change them.
struct LiveLogFilters {
    std::optional<std::string> host;
    std::optional<std::string> vhost;
    std::optional<std::string> backend;
    std::optional<std::string> route;
    std::optional<std::string> client;
    std::optional<std::string> method;  // stored in upper case
    std::optional<std::string> transport;
    std::optional<std::string> cache;  // stored in upper case
    std::optional<std::string> status;  // a number 100..599 or a class "1xx".."5xx"
    std::optional<std::string> path;  // a prefix, case-sensitive
    bool errors = false;
    std::optional<std::uint64_t> slow_ms;
    bool detail = false;
    bool paused = false;

    friend bool operator==(const LiveLogFilters&, const LiveLogFilters&) = default;
};

// Whether `entry` passes every active filter (`detail` and `paused` are no filters).
bool live_log_matches(const boost::json::value& entry, const LiveLogFilters& filters);

// "host=web1 status=5xx slow>=250ms paused", or "none".
std::string live_filters_summary(const LiveLogFilters& filters);

// No value, "", "*", "-" or "off" clears `field`; anything else is stored as typed.
void set_live_filter(std::optional<std::string>& field, std::optional<std::string_view> value);

// The member's text when `entry` is an object holding `name` as a string.
std::optional<std::string_view> log_optional_string(const boost::json::value& entry, std::string_view name);

// Appends the entry's main line, its error lines and, with `detail`, its detail line. Control
// characters of the entry's texts are written escaped: nothing printed steers the terminal.
void print_live_entry(std::string& out, const boost::json::value& entry, bool detail);

// `text` with the C0 and C1 control characters and DEL written as \u00XX; line feeds stay with
// `line_feeds`.
std::string terminal_safe(std::string_view text, bool line_feeds = false);

}  // namespace cli
