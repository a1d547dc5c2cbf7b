#pragma once
// A pull lexer over JSON text. It works on the caller's buffer, copying a string only when
// escapes must be decoded, knows the byte index of every failure (turned into line and column
// on demand), counts nesting and reports the fixed syntax messages.
//
// Failure points follow one rule: a fault raised "at" the cursor reports the bytes consumed so
// far on its line as the column; a fault raised "after the next byte" reports the column of
// the byte that was looked at but not consumed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"

#include "json/error.h"

namespace json {

enum class Syntax : std::uint8_t {
    eof_while_parsing_list,
    eof_while_parsing_object,
    eof_while_parsing_string,
    eof_while_parsing_value,
    expected_colon,
    expected_list_comma_or_end,
    expected_object_comma_or_end,
    expected_ident,
    expected_value,
    expected_double_quote,
    invalid_escape,
    invalid_number,
    number_out_of_range,
    invalid_unicode_code_point,
    control_character,
    key_must_be_a_string,
    expected_numeric_key,
    float_key_must_be_finite,
    lone_leading_surrogate,
    trailing_comma,
    trailing_characters,
    unexpected_end_of_hex_escape,
    recursion_limit_exceeded,
};

std::string_view message(Syntax code);

// A JSON number as the lexer classifies it: a non-negative integer that fits 64 bits, a
// negative one that fits, or a double for everything else (fraction, exponent, too large,
// and -0).
struct Number {
    enum class Kind : std::uint8_t { unsigned_integer, signed_integer, floating };
    Kind kind = Kind::unsigned_integer;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// Where the input came from: text is trusted to be UTF-8; bytes get every decoded string
// checked and a string that is not UTF-8 fails with "invalid unicode code point".
enum class Input : std::uint8_t { text, bytes };

class Lexer {
public:
    // Arrays and objects open at once, the outermost included, before "recursion limit exceeded".
    static constexpr int kMaxDepth = 127;

    struct Fault {
        Syntax code;
        std::size_t at;  // byte index of the reported point
    };

    Lexer(std::string_view json, Input input) : data_(json), input_(input) {}

    std::string_view data() const { return data_; }
    std::size_t index() const { return pos_; }
    bool at_end() const { return pos_ >= data_.size(); }

    // The next byte, or -1 at the end of the input.
    int peek() const { return pos_ < data_.size() ? static_cast<unsigned char>(data_[pos_]) : -1; }
    void eat() { ++pos_; }
    int next() {
        const int c = peek();
        if (c >= 0) ++pos_;
        return c;
    }
    // Skips blanks (space, tab, line feed, carriage return) and peeks.
    int skip_blanks() {
        while (pos_ < data_.size()) {
            const char c = data_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++pos_;
        }
        return -1;
    }

    // Records a fault at the cursor, or after the next byte; both return false. Only the first
    // fault is kept.
    bool fail(Syntax code) { return fail_at(code, pos_); }
    bool fail_after_next(Syntax code) { return fail_at(code, pos_ < data_.size() ? pos_ + 1 : data_.size()); }
    bool fail_at(Syntax code, std::size_t at) {
        if (!fault_) fault_ = Fault{code, at};
        return false;
    }
    const std::optional<Fault>& fault() const { return fault_; }

    // Call before eating "[" or "{"; fails with "recursion limit exceeded" at that bracket.
    bool enter() {
        if (depth_ >= kMaxDepth) return fail_after_next(Syntax::recursion_limit_exceeded);
        ++depth_;
        return true;
    }
    void leave() { --depth_; }

    // The rest of a literal whose first letter was eaten ("ull", "rue", "alse").
    bool ident(std::string_view rest);

    // A string whose opening quote was eaten, up to and including the closing quote. `out`
    // views the input when the string holds no escape, else the lexer's scratch buffer; it is
    // valid until the next string is read.
    bool string(std::string_view& out);

    // A number whose sign, if any, was eaten. `positive` is false after a "-".
    bool number(bool positive, Number& out);

    // Consumes one whole value of any kind, checking its syntax but not nesting or UTF-8.
    bool skip_value();

    Position position_of(std::size_t index) const;
    Position position() const { return position_of(pos_); }

private:
    bool escape();
    bool unicode_escape();
    bool hex4(std::uint16_t& out);
    bool skip_string();
    bool skip_number();
    bool finish_float(bool positive, std::size_t start, Number& out);

    std::string_view data_;
    Input input_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::string scratch_;
    std::optional<Fault> fault_;
};

using base::valid_utf8;

}  // namespace json
