#include "logging/entry.h"

#include "json/value.h"

namespace logging {

boost::json::value full_form(const LogEntry& entry) { return json::to_value(entry); }

bool refuse_fixed_text(json::Reader& reader, std::string_view&) {
    return reader.fail("an access-log entry is not read back");
}

bool refuse_optional_fixed_text(json::Reader& reader, std::optional<std::string_view>&) {
    return reader.fail("an access-log entry is not read back");
}

void write_fixed_text(json::Writer& writer, const std::string_view& text) { writer.string(text); }

void write_optional_fixed_text(json::Writer& writer, const std::optional<std::string_view>& text) {
    if (text) {
        writer.string(*text);
    } else {
        writer.null();
    }
}

}  // namespace logging
