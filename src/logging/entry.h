#pragma once
// One access-log entry: what the proxy learned about one finished exchange. A plain value,
// copied for every holder and never changed after it was built.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "json/schema.h"
#include "model/logging/settings.h"

namespace logging {

// Fields typed `std::string_view` are constant texts of the program (no allocation per entry);
// `std::string` fields own their characters. Members in declaration order, the order of the
// entry's own JSON record (the administration views); the written form sorts them by name.
struct LogEntry {
    std::optional<std::string> vhost;                      // the vhost id; none when no vhost matched
    std::optional<std::string> route;                      // the route that served the request
    std::optional<bool> cache_effective_enabled;           // none when the pipeline never decided
    std::optional<bool> transform_effective_enabled;       // none when never decided
    std::optional<std::string> backend;                    // the pool member used
    std::uint64_t id = 0;                                  // request id
    std::uint64_t time_ms = 0;                             // wall clock at the end, ms since the epoch
    std::string method;
    std::string host;
    std::string path;
    std::string_view http_version;
    std::string_view transport;
    std::optional<std::string_view> websocket_bootstrap;
    std::optional<std::string_view> websocket_phase;
    std::optional<std::string_view> websocket_error;
    std::optional<std::string_view> h3_reset_code;
    std::optional<std::uint16_t> upstream_status;          // none when no backend response arrived
    std::optional<std::string> upstream_error;
    std::optional<std::string> client_ip;
    std::uint16_t status = 0;                              // the status sent to the client
    std::uint64_t duration_ms = 0;                         // monotonic, start to end
    std::uint64_t request_bytes = 0;                       // request body bytes from the client
    std::uint64_t response_bytes = 0;                      // response body bytes to the client
    std::string_view outcome = "complete";  // "complete", "websocket_closed", "body_error", "cancelled",
                                            // "proxy_or_upstream_error"
    std::string_view cache = "-";           // a cache::Decision token, or "-" when the cache did not decide
    std::string_view cache_reason;          // the cache engine's short reason

    friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// A finished entry; everyone who keeps it shares the one copy.
using EntryPtr = std::shared_ptr<const LogEntry>;

// The written form of an entry: one compact JSON object, no line feed. Without a mapping it holds
// all 26 members; with `format.fields` it holds one member per mapped output name; static
// fields are added as strings and replace a member of the same name. Members always come out
// in ascending byte order of their names; an absent optional is null; a text that is not
// UTF-8 has each bad sequence written as U+FFFD, so every line is JSON. This is the text the
// file and Logstash sinks write and the Loki push carries.
std::string format_entry(const LogEntry& entry, const JsonFormat& format);
// The same, appended to `out`.
void append_entry(std::string& out, const LogEntry& entry, const JsonFormat& format);

// The base name (no extension) of the per-vhost file of an entry's vhost: "_unmatched" for none
// or the empty text; otherwise one byte per character (ASCII letters, digits, "-", "." and "_"
// kept, anything else "_"), at most 96.
std::string vhost_log_name(const std::optional<std::string>& vhost);

// The written form without a mapping, as a JSON value (members in byte order of their names).
boost::json::value full_form(const LogEntry& entry);

// Entries are written, never read: the constant texts have no owner to read into.
bool refuse_fixed_text(json::Reader& reader, std::string_view& out);
bool refuse_optional_fixed_text(json::Reader& reader, std::optional<std::string_view>& out);
void write_fixed_text(json::Writer& writer, const std::string_view& text);
void write_optional_fixed_text(json::Writer& writer, const std::optional<std::string_view>& text);

}  // namespace logging

template <>
inline constexpr auto json::schema<logging::LogEntry> = json::record<logging::LogEntry>(
    "LogEntry", json::field<&logging::LogEntry::vhost>("vhost"), json::field<&logging::LogEntry::route>("route"),
    json::field<&logging::LogEntry::cache_effective_enabled>("cache_effective_enabled"),
    json::field<&logging::LogEntry::transform_effective_enabled>("transform_effective_enabled"),
    json::field<&logging::LogEntry::backend>("backend"), json::field<&logging::LogEntry::id>("id"),
    json::field<&logging::LogEntry::time_ms>("time_ms"), json::field<&logging::LogEntry::method>("method"),
    json::field<&logging::LogEntry::host>("host"), json::field<&logging::LogEntry::path>("path"),
    json::field<&logging::LogEntry::http_version>("http_version", json::read_with<&logging::refuse_fixed_text>,
                                                  json::write_with<&logging::write_fixed_text>),
    json::field<&logging::LogEntry::transport>("transport", json::read_with<&logging::refuse_fixed_text>,
                                               json::write_with<&logging::write_fixed_text>),
    json::field<&logging::LogEntry::websocket_bootstrap>("websocket_bootstrap",
                                                         json::read_with<&logging::refuse_optional_fixed_text>,
                                                         json::write_with<&logging::write_optional_fixed_text>),
    json::field<&logging::LogEntry::websocket_phase>("websocket_phase",
                                                     json::read_with<&logging::refuse_optional_fixed_text>,
                                                     json::write_with<&logging::write_optional_fixed_text>),
    json::field<&logging::LogEntry::websocket_error>("websocket_error",
                                                     json::read_with<&logging::refuse_optional_fixed_text>,
                                                     json::write_with<&logging::write_optional_fixed_text>),
    json::field<&logging::LogEntry::h3_reset_code>("h3_reset_code",
                                                   json::read_with<&logging::refuse_optional_fixed_text>,
                                                   json::write_with<&logging::write_optional_fixed_text>),
    json::field<&logging::LogEntry::upstream_status>("upstream_status"),
    json::field<&logging::LogEntry::upstream_error>("upstream_error"),
    json::field<&logging::LogEntry::client_ip>("client_ip"), json::field<&logging::LogEntry::status>("status"),
    json::field<&logging::LogEntry::duration_ms>("duration_ms"),
    json::field<&logging::LogEntry::request_bytes>("request_bytes"),
    json::field<&logging::LogEntry::response_bytes>("response_bytes"),
    json::field<&logging::LogEntry::outcome>("outcome", json::read_with<&logging::refuse_fixed_text>,
                                             json::write_with<&logging::write_fixed_text>),
    json::field<&logging::LogEntry::cache>("cache", json::read_with<&logging::refuse_fixed_text>,
                                           json::write_with<&logging::write_fixed_text>),
    json::field<&logging::LogEntry::cache_reason>("cache_reason", json::read_with<&logging::refuse_fixed_text>,
                                                  json::write_with<&logging::write_fixed_text>));
