/*
 * Writes JSON text into out_ from a series of calls that mirror the structure of the value.
 * filled_ has one entry per open container, telling whether it already has an item, and thereby
 * decides on commas and gives the depth for indentation. key() writes the separator for a member
 * and sets after_key_, so that the value that follows adds none. Begin and end calls must be
 * balanced, and key() needs an open container.
 */
#include <array>
#include <cmath>

#include "base/number_text.h"
#include "base/utf8_decode.h"
#include "json/messages.h"
#include "json/write.h"

namespace json {

namespace {

// Bytes that a JSON string cannot carry as they are.
constexpr std::array<bool, 256> kSpecial = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
    t['"'] = true;
    t['\\'] = true;
    // Marked to end the run of plain bytes, so that these go through the UTF-8 decoder;
    // well-formed sequences are still copied unescaped.
    for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = true;
    return t;
}();

}  // namespace

void append_string(std::string& out, std::string_view text) {
    out += '"';
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        std::size_t run = i;
        while (run < size && !kSpecial[s[run]]) ++run;
        out.append(text.data() + i, run - i);
        i = run;
        if (i == size) break;
        const unsigned char c = s[i];
        if (c >= 0x80) {
            const std::size_t n = base::decode_utf8(text.substr(i)).length;
            // A malformed byte becomes U+FFFD and the scan moves on by that one byte, so the
            // output stays valid UTF-8.
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(text.data() + i, n);
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(escape, 6);
            }
        }
        ++i;
    }
    out += '"';
}

void TextWriter::indent() { out_.append(2 * filled_.size(), ' '); }

// Separator and layout before a value: none after a key; in an array "," between elements,
// and in pretty text a line break and the indentation before each.
void TextWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (filled_.empty()) return;
    const bool first = !filled_.back();
    filled_.back() = true;
    if (style_ == Style::compact) {
        if (!first) out_ += ',';
        return;
    }
    out_ += first ? "\n" : ",\n";
    indent();
}

void TextWriter::open(char bracket) {
    // Runs before the push, so the separator is decided by the parent container.
    before_value();
    out_ += bracket;
    filled_.push_back(false);
}

void TextWriter::close(char bracket) {
    const bool filled = filled_.back();
    filled_.pop_back();
    // The entry is popped first, which aligns the bracket with the line that opened it. An empty
    // container stays on one line, as in [].
    if (filled && style_ == Style::pretty) {
        out_ += '\n';
        indent();
    }
    out_ += bracket;
}

void TextWriter::null() {
    before_value();
    out_ += "null";
}

void TextWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void TextWriter::unsigned_integer(std::uint64_t value) {
    before_value();
    base::append_decimal(out_, value);
}

void TextWriter::signed_integer(std::int64_t value) {
    before_value();
    base::append_decimal(out_, value);
}

void TextWriter::floating(double value) {
    before_value();
    // JSON has no notation for infinities or NaN, so these are written as null.
    out_ += std::isfinite(value) ? format_float(value) : "null";
}

void TextWriter::string(std::string_view value) {
    before_value();
    append_string(out_, value);
}

void TextWriter::begin_object() { open('{'); }

void TextWriter::key(std::string_view key) {
    const bool first = !filled_.back();
    filled_.back() = true;
    if (style_ == Style::compact) {
        if (!first) out_ += ',';
        append_string(out_, key);
        out_ += ':';
    } else {
        out_ += first ? "\n" : ",\n";
        indent();
        append_string(out_, key);
        out_ += ": ";
    }
    after_key_ = true;
}

void TextWriter::end_object() { close('}'); }
void TextWriter::begin_array() { open('['); }
void TextWriter::end_array() { close(']'); }

}  // namespace json
