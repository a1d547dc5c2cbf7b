/*
 * Renders an access-log entry as one compact JSON object, and derives the log file name for its
 * vhost. A sorted table pairs each member name with the function that writes its value;
 * append_entry goes through that table, or through the configured mapping, and merges the static
 * fields in by name. format_entry wraps it for a fresh string, and full_form parses that text back
 * into a value. The remaining functions are the hooks by which the entry's JSON record handles its
 * constant texts.
 */
#include "logging/entry.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/json/parse.hpp>

#include "base/number_text.h"
#include "base/utf8_decode.h"
#include "json/write.h"

namespace logging {

namespace {

void append_uint(std::string& out, std::uint64_t value) { base::append_decimal(out, value); }

// An absent text becomes null, whereas a present but empty one becomes "".
void append_text(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        json::append_string(out, *text);
    } else {
        out += "null";
    }
}

void append_text(std::string& out, const std::optional<std::string_view>& text) {
    if (text) {
        json::append_string(out, *text);
    } else {
        out += "null";
    }
}

// Three outcomes: null when undecided, otherwise true or false.
void append_bool(std::string& out, const std::optional<bool>& value) {
    if (!value) {
        out += "null";
    } else {
        out += *value ? "true" : "false";
    }
}

using ValueWriter = void (*)(std::string&, const LogEntry&);

// One row of the member table. The write function appends the value only; begin_member has already
// written the name and colon.
struct Member {
    std::string_view name;
    ValueWriter write;
    // Whether a mapping may use this member as a source. Members with false still appear in the
    // form without a mapping.
    bool mappable;
};

// Every member of the written form, in ascending byte order of its name.
constexpr std::array<Member, 26> kMembers = {{
    {"backend", [](std::string& o, const LogEntry& e) { append_text(o, e.backend); }, true},
    {"cache", [](std::string& o, const LogEntry& e) { json::append_string(o, e.cache); }, true},
    {"cache_effective_enabled", [](std::string& o, const LogEntry& e) { append_bool(o, e.cache_effective_enabled); },
     false},
    {"cache_reason", [](std::string& o, const LogEntry& e) { json::append_string(o, e.cache_reason); }, true},
    {"client_ip", [](std::string& o, const LogEntry& e) { append_text(o, e.client_ip); }, true},
    {"duration_ms", [](std::string& o, const LogEntry& e) { append_uint(o, e.duration_ms); }, true},
    {"h3_reset_code", [](std::string& o, const LogEntry& e) { append_text(o, e.h3_reset_code); }, true},
    {"host", [](std::string& o, const LogEntry& e) { json::append_string(o, e.host); }, true},
    {"http_version", [](std::string& o, const LogEntry& e) { json::append_string(o, e.http_version); }, true},
    {"id", [](std::string& o, const LogEntry& e) { append_uint(o, e.id); }, true},
    {"method", [](std::string& o, const LogEntry& e) { json::append_string(o, e.method); }, true},
    {"outcome", [](std::string& o, const LogEntry& e) { json::append_string(o, e.outcome); }, true},
    {"path", [](std::string& o, const LogEntry& e) { json::append_string(o, e.path); }, true},
    {"request_bytes", [](std::string& o, const LogEntry& e) { append_uint(o, e.request_bytes); }, true},
    {"response_bytes", [](std::string& o, const LogEntry& e) { append_uint(o, e.response_bytes); }, true},
    {"route", [](std::string& o, const LogEntry& e) { append_text(o, e.route); }, false},
    {"status", [](std::string& o, const LogEntry& e) { append_uint(o, e.status); }, true},
    {"time_ms", [](std::string& o, const LogEntry& e) { append_uint(o, e.time_ms); }, true},
    {"transform_effective_enabled",
     [](std::string& o, const LogEntry& e) { append_bool(o, e.transform_effective_enabled); }, false},
    {"transport", [](std::string& o, const LogEntry& e) { json::append_string(o, e.transport); }, true},
    {"upstream_error", [](std::string& o, const LogEntry& e) { append_text(o, e.upstream_error); }, true},
    {"upstream_status",
     [](std::string& o, const LogEntry& e) {
         if (e.upstream_status) {
             append_uint(o, *e.upstream_status);
         } else {
             o += "null";
         }
     },
     true},
    {"vhost", [](std::string& o, const LogEntry& e) { append_text(o, e.vhost); }, true},
    {"websocket_bootstrap", [](std::string& o, const LogEntry& e) { append_text(o, e.websocket_bootstrap); }, true},
    {"websocket_error", [](std::string& o, const LogEntry& e) { append_text(o, e.websocket_error); }, true},
    {"websocket_phase", [](std::string& o, const LogEntry& e) { append_text(o, e.websocket_phase); }, true},
}};

// The writer of a mappable source field; none for any other name (written as null).
ValueWriter source_writer(std::string_view source) {
    // The binary search depends on kMembers being sorted by name; a row out of place could make
    // its own or other names impossible to find.
    const auto it = std::lower_bound(kMembers.begin(), kMembers.end(), source,
                                     [](const Member& m, std::string_view name) { return m.name < name; });
    // "route" is in the table but not mappable, so it gives nullptr just as an unknown name does.
    if (it == kMembers.end() || it->name != source || !it->mappable) return nullptr;
    return it->write;
}

// Appends `"name":` after a separator when the object already has a member.
void begin_member(std::string& out, std::string_view name) {
    // The last character is enough to tell: a written value ends in a quotation mark, a digit or a
    // letter, never in "{". Text already in out does not matter, because append_entry adds its own
    // "{" first.
    if (out.back() != '{') out += ',';
    json::append_string(out, name);
    out += ':';
}

}  // namespace

// Merges two sequences by name, so the static fields and the mapping must both iterate in
// ascending byte order for the output to be sorted.
void append_entry(std::string& out, const LogEntry& entry, const JsonFormat& format) {
    out += '{';
    const auto& statics = format.static_fields;
    auto static_it = statics.begin();
    // Static members come in between, in name order; one of the same name wins.
    auto put = [&](std::string_view name, auto&& write_value) {
        while (static_it != statics.end() && std::string_view(static_it->first) < name) {
            begin_member(out, static_it->first);
            json::append_string(out, static_it->second);
            ++static_it;
        }
        // Leaves the static member in place rather than writing it here; the next put with a
        // greater name, or the loop after the last member, writes it. With statics env and host
        // and no mapping, env comes out before h3_reset_code, the entry's own host is dropped, and
        // the static host is written when http_version is put.
        if (static_it != statics.end() && std::string_view(static_it->first) == name) return;
        begin_member(out, name);
        write_value();
    };
    if (format.fields.empty()) {
        for (const Member& member : kMembers) put(member.name, [&] { member.write(out, entry); });
    } else {
        for (const auto& [name, source] : format.fields) {
            // The output name decides the position and the source decides the value. A source
            // without a writer still yields its member, with null.
            put(name, [&] {
                if (const ValueWriter write = source_writer(source)) {
                    write(out, entry);
                } else {
                    out += "null";
                }
            });
        }
    }
    // Static fields that sort after the last member, or equal to it, are still waiting here.
    for (; static_it != statics.end(); ++static_it) {
        begin_member(out, static_it->first);
        json::append_string(out, static_it->second);
    }
    out += '}';
}

std::string format_entry(const LogEntry& entry, const JsonFormat& format) {
    std::string out;
    // Room for a typical line up front; longer entries simply grow the string.
    out.reserve(512);
    append_entry(out, entry, format);
    return out;
}

// Goes through the text, so the value has the same members, order and UTF-8 replacements as the
// written line. A parse error gives a null value instead of an exception.
boost::json::value full_form(const LogEntry& entry) {
    boost::system::error_code ec;
    auto value = boost::json::parse(format_entry(entry, {}), ec);
    if (ec) return nullptr;
    return value;
}

std::string vhost_log_name(const std::optional<std::string>& vhost) {
    const std::string_view input = vhost && !vhost->empty() ? std::string_view(*vhost) : "_unmatched";
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(input.data());
    std::size_t i = 0;
    // Each pass adds exactly one byte, so the limit of 96 counts output characters, not input
    // bytes.
    while (i < input.size() && out.size() < 96) {
        const unsigned char c = s[i];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_') {
            out += static_cast<char>(c);
            ++i;
        } else {
            // "*.example" becomes "_.example", and a two-byte letter as in "bücher" gives a single
            // underscore: "b_cher".
            out += '_';
            // One character, whatever its length; a malformed byte counts as one character.
            const std::size_t n = c >= 0x80 ? base::decode_utf8(input.substr(i)).length : 1;
            // A decoded length of 0 still advances by one byte; without that the loop would add
            // underscores for the same byte up to the limit.
            i += n == 0 ? 1 : n;
        }
    }
    return out;
}

// Fails whatever the input holds and leaves the view untouched, so reading a record that contains
// such a field ends with this message.
bool refuse_fixed_text(json::Reader& reader, std::string_view&) {
    return reader.fail("an access-log entry is not read back");
}

bool refuse_optional_fixed_text(json::Reader& reader, std::optional<std::string_view>&) {
    return reader.fail("an access-log entry is not read back");
}

void write_fixed_text(json::Writer& writer, const std::string_view& text) { writer.string(text); }

// An absent text is written as an explicit null, the same choice append_text makes for the log
// line.
void write_optional_fixed_text(json::Writer& writer, const std::optional<std::string_view>& text) {
    if (text) {
        writer.string(*text);
    } else {
        writer.null();
    }
}

}  // namespace logging
