#include <charconv>
#include <cmath>

#include "json/messages.h"
#include "json/write.h"

namespace json {

void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
                break;
        }
    }
    out.append(text.data() + run, text.size() - run);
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
    before_value();
    out_ += bracket;
    filled_.push_back(false);
}

void TextWriter::close(char bracket) {
    const bool filled = filled_.back();
    filled_.pop_back();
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
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
}

void TextWriter::signed_integer(std::int64_t value) {
    before_value();
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
}

void TextWriter::floating(double value) {
    before_value();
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
