/*
 * Turns the type descriptions of the configuration records into an OpenAPI schema, and prints JSON
 * values as indented ASCII text. The schema half is a mutual recursion: a record asks for the
 * schema of each field's type, and a type that holds a record goes back to the record function, so
 * nested records are written in place and not by reference. Defaults are looked up in a JSON
 * object made from a default-constructed record, once per record visited. The printing half knows
 * nothing of schemas; it walks a finished value and appends to one output string.
 */
#include <string>

#include <fmt/format.h>

#include "base/utf8_decode.h"
#include "model/config/document.h"
#include "reference.h"
#include "walk.h"

namespace reference {

namespace {

boost::json::object schema_of(const json::TypeInfo& type);

// Members come out in the order of `record.fields`, since boost::json::object keeps insertion
// order. A record type must not lead back to itself, because each nested record is expanded here
// in full.
boost::json::object record_schema(const json::RecordInfo& record) {
    const boost::json::object defaults = default_of(record);
    boost::json::object properties;
    boost::json::array required;
    for (const json::FieldInfo& field : record.fields) {
        boost::json::object property = schema_of(field.type());
        if (field.required) {
            // A required key carries no "default", as the document has to give it. A key that is
            // not required, but that the default record does not write, ends up with neither mark.
            required.emplace_back(field.key);
        } else if (const auto found = defaults.find(field.key); found != defaults.end()) {
            property["default"] = found->value();
        }
        // Copied and not moved, because the alias below starts from the same property.
        properties[field.key] = property;
        if (!field.alias.empty()) {
            // The alias keeps the type and limits but not the default, which stays with the main
            // key alone. The description replaces the one that schema_of sets for some kinds, and
            // the alias is never listed in "required".
            property.erase("default");
            property["description"] = fmt::format("Another name of `{}`.", field.key);
            properties[field.alias] = std::move(property);
        }
    }
    boost::json::object out;
    out["type"] = "object";
    // Left out when empty, since OpenAPI 3.0 wants at least one name in a "required" list.
    if (!required.empty()) out["required"] = std::move(required);
    out["properties"] = std::move(properties);
    // False makes a validator reject keys that are not among the properties; true lets them pass.
    out["additionalProperties"] = record.skip_unknown;
    return out;
}

boost::json::object schema_of(const json::TypeInfo& type) {
    boost::json::object out;
    switch (type.kind) {
        case json::TypeKind::boolean: out["type"] = "boolean"; break;
        case json::TypeKind::unsigned_integer:
            out["type"] = "integer";
            out["minimum"] = 0;
            // The largest 64-bit value is simply the width of the type, so it is not stated as a
            // limit. A field with a max of 65535 gets minimum 0 and maximum 65535.
            if (type.max != std::numeric_limits<std::uint64_t>::max()) out["maximum"] = type.max;
            break;
        case json::TypeKind::signed_integer:
            out["type"] = "integer";
            // The lower limit decides for both: a full-width type gets neither bound, a narrower
            // one gets the pair.
            if (type.min != std::numeric_limits<std::int64_t>::min()) {
                out["minimum"] = type.min;
                out["maximum"] = type.max;
            }
            break;
        case json::TypeKind::number: out["type"] = "number"; break;
        case json::TypeKind::string: out["type"] = "string"; break;
        case json::TypeKind::named:
            out["type"] = "string";
            out["description"] = fmt::format("A {}.", type.name);
            break;
        case json::TypeKind::enumeration: {
            out["type"] = "string";
            boost::json::array names;
            for (const std::string_view name : type.names) names.emplace_back(name);
            out["enum"] = std::move(names);
            break;
        }
        case json::TypeKind::array:
            out["type"] = "array";
            out["items"] = schema_of(*type.element);
            break;
        case json::TypeKind::map:
            out["type"] = "object";
            // JSON keys are strings whatever they spell, so the restriction to numbers can only be
            // told in words.
            if (type.numeric_keys) out["description"] = "Keys are unsigned decimal numbers.";
            out["additionalProperties"] = schema_of(*type.element);
            break;
        case json::TypeKind::record: return record_schema(*type.record);
        case json::TypeKind::optional:
            // OpenAPI 3.0 has no null type; it marks null by a keyword beside the inner type, so
            // the inner schema is taken over whole and extended.
            out = schema_of(*type.element);
            out["nullable"] = true;
            break;
        // An empty schema accepts any value.
        case json::TypeKind::any: break;
    }
    return out;
}

// Non-ASCII characters as \u escapes (a pair of them above U+FFFF), as Python writes them.
void append_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // Plain char may be signed, in which case bytes from 0x80 up would compare as negative
        // numbers.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            const base::Utf8Sequence s = base::decode_utf8(text.substr(i));
            // A length of 0 means the bytes are not valid UTF-8. One byte is then replaced by
            // U+FFFD and skipped, so the loop moves on and can pick up the next good sequence.
            const char32_t code = s.length == 0 ? U'\uFFFD' : s.code_point;
            i += s.length == 0 ? 1 : s.length;
            if (code >= 0x10000) {
                // For U+1F600, v is 0xF600: its upper bits give 0xD800 + 0x3D = d83d and its lower
                // ten bits give 0xDC00 + 0x200 = de00.
                const char32_t v = code - 0x10000;
                out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
            } else {
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(code));
            }
            continue;
        }
        ++i;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (u < 0x20) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(u));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// `depth` is the level of the line on which the value starts; the caller has already written that
// line's indentation. Members go one level deeper and the closing bracket returns to `depth`.
void append_indented(std::string& out, const boost::json::value& value, std::size_t depth) {
    const auto newline = [&](std::size_t level) {
        out += '\n';
        out.append(2 * level, ' ');
    };
    switch (value.kind()) {
        case boost::json::kind::object: {
            const auto& object = value.as_object();
            // An empty container stays on one line, without the line breaks that the general case
            // would put between the brackets.
            if (object.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            for (const auto& member : object) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                append_string(out, member.key());
                out += ": ";
                append_indented(out, member.value(), depth + 1);
            }
            newline(depth);
            out += '}';
            return;
        }
        case boost::json::kind::array: {
            const auto& array = value.as_array();
            if (array.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& element : array) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                append_indented(out, element, depth + 1);
            }
            newline(depth);
            out += ']';
            return;
        }
        case boost::json::kind::string: append_string(out, value.as_string()); return;
        case boost::json::kind::int64: out += std::to_string(value.as_int64()); return;
        case boost::json::kind::uint64: out += std::to_string(value.as_uint64()); return;
        case boost::json::kind::double_: out += fmt::format("{}", value.as_double()); return;
        case boost::json::kind::bool_: out += value.as_bool() ? "true" : "false"; return;
        case boost::json::kind::null: out += "null"; return;
    }
}

}  // namespace

boost::json::value openapi_schema() {
    boost::json::object schema = record_schema(json::record_info<config::Config>);
    // record_schema sets no description of its own, so this one can be added after it and becomes
    // the last member.
    schema["description"] = "The configuration document. docs/configuration.md describes every section and record.";
    return schema;
}

std::string indented_json(const boost::json::value& value) {
    std::string out;
    append_indented(out, value, 0);
    out += '\n';
    return out;
}

}  // namespace reference
