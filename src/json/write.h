#pragma once
// Writing records and values as JSON text.
//
// Compact text has no blanks outside strings. Pretty text puts every member and element on a
// line of its own, indented by two spaces per level, with ": " after keys; empty objects and
// arrays stay "{}" and "[]". Neither ends with a line break. Strings escape the quotation
// mark, the backslash and U+0000..U+001F only (\b \t \n \f \r, else \u00xx); "/", DEL and
// non-ASCII characters are written as they are.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/schema.h"

namespace json {

// Appends `text` as a JSON string literal: quotation mark, backslash and control characters
// escaped, each malformed UTF-8 sequence replaced by U+FFFD, every other byte as it is.
void append_string(std::string& out, std::string_view text);

// Appends to a string; separators and layout as above.
class TextWriter final : public Writer {
public:
    enum class Style { compact, pretty };

    TextWriter(std::string& out, Style style) : out_(out), style_(style) {}

    void null() override;
    void boolean(bool value) override;
    void unsigned_integer(std::uint64_t value) override;
    void signed_integer(std::int64_t value) override;
    void floating(double value) override;
    void string(std::string_view value) override;
    void begin_object() override;
    void key(std::string_view key) override;
    void end_object() override;
    void begin_array() override;
    void end_array() override;

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void indent();

    std::string& out_;
    Style style_;
    // One entry per open object or array: whether it holds a member or element yet.
    std::vector<bool> filled_;
    bool after_key_ = false;
};

template <class T>
std::string to_compact(const T& value) {
    std::string out;
    out.reserve(128);
    TextWriter writer(out, TextWriter::Style::compact);
    writer.write(value);
    return out;
}

template <class T>
std::string to_pretty(const T& value) {
    std::string out;
    out.reserve(128);
    TextWriter writer(out, TextWriter::Style::pretty);
    writer.write(value);
    return out;
}

}  // namespace json
