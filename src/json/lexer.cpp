/*
 * Reads and skips JSON tokens by moving one cursor, pos_, forward over the input. A routine that
 * fails records a fault and returns false, and its callers pass that false straight up, so the
 * first fault is the one reported. Strings with escapes are gathered in scratch_, which each
 * string read clears first. Numbers are read as integers and handed to a second step when a
 * fraction, an exponent or too many digits turn up. The skip routines walk similar grammar without
 * producing values, and they check less.
 */
#include "json/lexer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/hex.h"
#include "json/utf8.h"

namespace json {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// A byte that ends a run of plain string content: the quote, the backslash or a control byte.
bool string_stop(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

}  // namespace

std::string_view message(Syntax code) {
    switch (code) {
        case Syntax::eof_while_parsing_list: return "EOF while parsing a list";
        case Syntax::eof_while_parsing_object: return "EOF while parsing an object";
        case Syntax::eof_while_parsing_string: return "EOF while parsing a string";
        case Syntax::eof_while_parsing_value: return "EOF while parsing a value";
        case Syntax::expected_colon: return "expected `:`";
        case Syntax::expected_list_comma_or_end: return "expected `,` or `]`";
        case Syntax::expected_object_comma_or_end: return "expected `,` or `}`";
        case Syntax::expected_ident: return "expected ident";
        case Syntax::expected_value: return "expected value";
        case Syntax::expected_double_quote: return "expected `\"`";
        case Syntax::invalid_escape: return "invalid escape";
        case Syntax::invalid_number: return "invalid number";
        case Syntax::number_out_of_range: return "number out of range";
        case Syntax::invalid_unicode_code_point: return "invalid unicode code point";
        case Syntax::control_character: return "control character (\\u0000-\\u001F) found while parsing a string";
        case Syntax::key_must_be_a_string: return "key must be a string";
        case Syntax::expected_numeric_key: return "invalid value: expected key to be a number in quotes";
        case Syntax::float_key_must_be_finite: return "float key must be finite (got NaN or +/-inf)";
        case Syntax::lone_leading_surrogate: return "lone leading surrogate in hex escape";
        case Syntax::trailing_comma: return "trailing comma";
        case Syntax::trailing_characters: return "trailing characters";
        case Syntax::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
        case Syntax::recursion_limit_exceeded: return "recursion limit exceeded";
    }
    // Each enumerator returns above, so this is reached only by a value outside the enumeration.
    return "invalid JSON";
}

Position Lexer::position_of(std::size_t index) const {
    if (index > data_.size()) index = data_.size();
    Position out;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (data_[i] == '\n') {
            ++out.line;
            line_start = i + 1;
        }
    }
    out.column = index - line_start;
    return out;
}

// The byte that does not match is already consumed when the fault is recorded, so the fault lies
// just past it. Input that ends early, such as "nul", is reported as end of input instead.
bool Lexer::ident(std::string_view rest) {
    for (char expected : rest) {
        const int c = next();
        if (c < 0) return fail(Syntax::eof_while_parsing_value);
        if (c != static_cast<unsigned char>(expected)) return fail(Syntax::expected_ident);
    }
    return true;
}

bool Lexer::string(std::string_view& out) {
    // Start of the plain run that has not been copied yet; it moves past each escape once that is
    // decoded.
    std::size_t start = pos_;
    bool copied = false;
    scratch_.clear();
    for (;;) {
        while (pos_ < data_.size() && !string_stop(static_cast<unsigned char>(data_[pos_]))) ++pos_;
        if (pos_ >= data_.size()) return fail(Syntax::eof_while_parsing_string);
        const char c = data_[pos_];
        if (c == '"') {
            if (copied) {
                scratch_.append(data_.data() + start, pos_ - start);
                out = scratch_;
            } else {
                // No escape was met, so the result views the input itself and nothing is copied.
                out = data_.substr(start, pos_ - start);
            }
            ++pos_;
            // Runs on the decoded text after the closing quote is consumed, so the fault points
            // behind the quote and not at the bad byte.
            if (input_ == Input::bytes && !valid_utf8(out)) return fail(Syntax::invalid_unicode_code_point);
            return true;
        }
        if (c == '\\') {
            // Room for any decoded string of this input at once: the buffer never moves, so no
            // freed copy of a decoded string (a password, a key) is left behind.
            if (scratch_.capacity() < data_.size()) scratch_.reserve(data_.size());
            // Saves the plain bytes before the backslash, which must happen before escape()
            // appends the decoded character, or the order would be lost.
            scratch_.append(data_.data() + start, pos_ - start);
            copied = true;
            ++pos_;
            if (!escape()) return false;
            start = pos_;
            continue;
        }
        // The control byte is consumed first so that the reported column counts it.
        ++pos_;
        return fail(Syntax::control_character);
    }
}

// Expects the backslash to be consumed already and appends the decoded character to scratch_. At
// the end of input next() returns -1 without moving the cursor.
bool Lexer::escape() {
    const int c = next();
    switch (c) {
        case -1: return fail(Syntax::eof_while_parsing_string);
        case '"': scratch_ += '"'; return true;
        case '\\': scratch_ += '\\'; return true;
        case '/': scratch_ += '/'; return true;
        case 'b': scratch_ += '\b'; return true;
        case 'f': scratch_ += '\f'; return true;
        case 'n': scratch_ += '\n'; return true;
        case 'r': scratch_ += '\r'; return true;
        case 't': scratch_ += '\t'; return true;
        case 'u': return unicode_escape();
        default: return fail(Syntax::invalid_escape);
    }
}

// Reads exactly four hex digits, high digit first: "00e9" gives 0xE9. With fewer than four bytes
// left, the cursor jumps to the end so the fault is reported there. A byte that is no hex digit is
// consumed before the failure is recorded.
bool Lexer::hex4(std::uint16_t& out) {
    if (pos_ + 4 > data_.size()) {
        pos_ = data_.size();
        return fail(Syntax::eof_while_parsing_string);
    }
    unsigned value = 0;
    for (int k = 0; k < 4; ++k) {
        const int digit = base::hex_value(data_[pos_]);
        ++pos_;
        if (digit < 0) return fail(Syntax::invalid_escape);
        value = value << 4 | static_cast<unsigned>(digit);
    }
    out = static_cast<std::uint16_t>(value);
    return true;
}

// Decoding does not lengthen the text: six bytes of one escape become at most three in UTF-8, and
// the twelve bytes of a surrogate pair become four. The single reservation made in string() relies
// on this.
bool Lexer::unicode_escape() {
    std::uint16_t first = 0;
    if (!hex4(first)) return false;
    // A trailing surrogate cannot come first, as it has no leading half to combine with.
    if (first >= 0xDC00 && first <= 0xDFFF) return fail(Syntax::lone_leading_surrogate);
    if (first < 0xD800 || first > 0xDBFF) {
        detail::append_utf8(scratch_, first);
        return true;
    }
    // A leading surrogate must be followed by the escape of a trailing one.
    for (char expected : {'\\', 'u'}) {
        const int c = peek();
        if (c < 0) return fail(Syntax::eof_while_parsing_string);
        eat();
        if (c != expected) return fail(Syntax::unexpected_end_of_hex_escape);
    }
    std::uint16_t second = 0;
    if (!hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail(Syntax::lone_leading_surrogate);
    // Each half carries ten bits. D83D and DE00 give 0x3D shifted left by ten, 0xF400, joined with
    // 0x200 to 0xF600; adding 0x10000 gives 0x1F600.
    const std::uint32_t cp =
        ((static_cast<std::uint32_t>(first) - 0xD800) << 10 | (static_cast<std::uint32_t>(second) - 0xDC00)) + 0x10000;
    detail::append_utf8(scratch_, cp);
    return true;
}

bool Lexer::number(bool positive, Number& out) {
    // The caller has eaten the minus sign, so a negative number starts one byte back. Keeping the
    // sign in the range lets the later conversion produce a negative double.
    const std::size_t start = positive ? pos_ : pos_ - 1;
    const int first = next();
    if (first < 0) return fail(Syntax::eof_while_parsing_value);
    std::uint64_t significand = 0;
    bool overflowed = false;  // more integer digits than 64 bits hold
    if (first == '0') {
        // A leading zero must be the whole integer part, so "01" is rejected here.
        if (is_digit(peek())) return fail_after_next(Syntax::invalid_number);
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        while (is_digit(peek())) {
            const auto digit = static_cast<std::uint64_t>(peek() - '0');
            // Tests before multiplying, since the product could wrap. With 1844674407370955161
            // gathered, a further 5 still fits in 64 bits and a 6 does not. After an overflow the
            // digits are still consumed, but the significand is no longer used; the value comes
            // from finish_float().
            if (!overflowed && significand > (UINT64_MAX - digit) / 10) overflowed = true;
            if (!overflowed) significand = significand * 10 + digit;
            eat();
        }
    } else {
        return fail(Syntax::invalid_number);
    }
    const int c = peek();
    if (!overflowed && c != '.' && c != 'e' && c != 'E') {
        if (positive) {
            out.kind = Number::Kind::unsigned_integer;
            out.u = significand;
            return true;
        }
        // Unsigned subtraction wraps without undefined behaviour, and the sign of the result shows
        // whether the number fits. 2^63 becomes the lowest signed value and is kept; 2^63 + 1
        // becomes a positive number, so it goes to a double.
        const std::int64_t negated = static_cast<std::int64_t>(0 - significand);
        if (significand == 0 || negated >= 0) {
            // -0 and integers below the signed range are doubles.
            out.kind = Number::Kind::floating;
            out.f = -static_cast<double>(significand);
        } else {
            out.kind = Number::Kind::signed_integer;
            out.i = negated;
        }
        return true;
    }
    return finish_float(positive, start, out);
}

// The fraction and exponent of a number whose integer part was consumed, then the value.
bool Lexer::finish_float(bool positive, std::size_t start, Number& out) {
    // Magnitude bookkeeping, only to tell an overflow from an underflow.
    const std::string_view integer_part = data_.substr(start + (positive ? 0 : 1), pos_ - start - (positive ? 0 : 1));
    const bool integer_is_zero = integer_part == "0";
    bool nonzero_digit = !integer_is_zero;
    // Tracks the power of ten of the first non-zero digit: "123" starts at 2, while "0.001" starts
    // at -1 and loses one for each of its two zeros after the point, giving -3.
    long long magnitude = integer_is_zero ? -1 : static_cast<long long>(integer_part.size()) - 1;
    if (peek() == '.') {
        eat();
        bool digits = false;
        bool counting_zeros = integer_is_zero;
        while (is_digit(peek())) {
            if (peek() != '0') {
                nonzero_digit = true;
                // Only zeros before the first non-zero digit shift the magnitude; later ones, as
                // in "0.0100", do not.
                counting_zeros = false;
            } else if (counting_zeros) {
                --magnitude;
            }
            eat();
            digits = true;
        }
        if (!digits) {
            // A point needs at least one digit after it: "1." at the end of input reports the end,
            // "1.x" an invalid number.
            return fail_after_next(at_end() ? Syntax::eof_while_parsing_value : Syntax::invalid_number);
        }
    }
    if (peek() == 'e' || peek() == 'E') {
        eat();
        bool positive_exponent = true;
        if (peek() == '+') {
            eat();
        } else if (peek() == '-') {
            eat();
            positive_exponent = false;
        }
        const int d = next();
        if (d < 0) return fail(Syntax::eof_while_parsing_value);
        if (!is_digit(d)) return fail(Syntax::invalid_number);
        long long exponent = d - '0';
        while (is_digit(peek())) {
            const int digit = peek() - '0';
            eat();
            // Keeps the exponent within 2147483647, testing before the multiplication: 214748364
            // followed by 7 passes, followed by 8 does not.
            if (exponent > (2147483647LL - digit) / 10) {
                // An exponent beyond 32 bits: infinite unless every digit was zero or it is negative.
                if (nonzero_digit && positive_exponent) return fail(Syntax::number_out_of_range);
                while (is_digit(peek())) eat();
                out.kind = Number::Kind::floating;
                out.f = positive ? 0.0 : -0.0;
                return true;
            }
            exponent = exponent * 10 + digit;
        }
        magnitude += positive_exponent ? exponent : -exponent;
    }
    double value = 0;
    const auto result = std::from_chars(data_.data() + start, data_.data() + pos_, value);
    // The conversion reports the same error for values too large and too small, so the magnitude
    // decides: 1e400 has magnitude 400 and fails, while 1e-400 has -400 and becomes a signed zero.
    if (result.ec == std::errc::result_out_of_range) {
        if (magnitude > 0) return fail(Syntax::number_out_of_range);
        value = positive ? 0.0 : -0.0;
    } else if (result.ec != std::errc() || std::isinf(value)) {
        return fail(Syntax::number_out_of_range);
    }
    out.kind = Number::Kind::floating;
    out.f = value;
    return true;
}

bool Lexer::skip_string() {
    for (;;) {
        while (pos_ < data_.size() && !string_stop(static_cast<unsigned char>(data_[pos_]))) ++pos_;
        if (pos_ >= data_.size()) return fail(Syntax::eof_while_parsing_string);
        const char c = data_[pos_];
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c != '\\') {
            ++pos_;
            return fail(Syntax::control_character);
        }
        ++pos_;
        const int e = next();
        switch (e) {
            case -1: return fail(Syntax::eof_while_parsing_string);
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't': break;
            case 'u': {
                std::uint16_t ignored = 0;
                if (!hex4(ignored)) return false;
                break;
            }
            default: return fail(Syntax::invalid_escape);
        }
    }
}

// Expects any minus sign to be consumed. The end of input is mapped to 0, which is no digit, so a
// lone "-" gives an invalid number, where number() reports the end of input. The range is not
// checked, so 1e999 passes.
bool Lexer::skip_number() {
    const int first = at_end() ? 0 : next();
    if (first == '0') {
        if (is_digit(peek())) return fail_after_next(Syntax::invalid_number);
    } else if (first >= '1' && first <= '9') {
        while (is_digit(peek())) eat();
    } else {
        return fail(Syntax::invalid_number);
    }
    if (peek() == '.') {
        eat();
        bool digits = false;
        while (is_digit(peek())) {
            eat();
            digits = true;
        }
        if (!digits) return fail_after_next(Syntax::invalid_number);
    }
    if (peek() == 'e' || peek() == 'E') {
        eat();
        if (peek() == '+' || peek() == '-') eat();
        const int d = at_end() ? 0 : next();
        if (!is_digit(d)) return fail(Syntax::invalid_number);
        while (is_digit(peek())) eat();
    }
    return true;
}

// Each turn of the outer loop consumes one scalar or one opening bracket. The inner loop then
// closes whatever ends there and stops when another value must follow. The value is complete once
// no bracket is open.
bool Lexer::skip_value() {
    // Open brackets of the value, innermost last. Nesting is not limited here: nothing recurses.
    std::string frames;
    for (;;) {
        int c = skip_blanks();
        bool opened = false;
        switch (c) {
            case -1: return fail_after_next(Syntax::eof_while_parsing_value);
            case 'n':
                eat();
                if (!ident("ull")) return false;
                break;
            case 't':
                eat();
                if (!ident("rue")) return false;
                break;
            case 'f':
                eat();
                if (!ident("alse")) return false;
                break;
            case '-':
                eat();
                if (!skip_number()) return false;
                break;
            case '"':
                eat();
                if (!skip_string()) return false;
                break;
            case '[':
            case '{':
                frames += static_cast<char>(c);
                eat();
                opened = true;
                break;
            default:
                if (is_digit(c)) {
                    if (!skip_number()) return false;
                    break;
                }
                return fail_after_next(Syntax::expected_value);
        }
        // False just after an opening bracket, so the comma in "[," is not taken as a separator;
        // it goes back to the outer switch and fails as an expected value.
        bool accept_comma = !opened;
        // After a value (or an opening bracket): close frames, or move to the next element.
        for (;;) {
            // The outermost value has ended, and whatever follows it is left unread for the
            // caller.
            if (frames.empty()) return true;
            const char frame = frames.back();
            c = skip_blanks();
            if (c == ',' && accept_comma) {
                eat();
                // A comma demands another element, so in "[1,]" the closing bracket reaches the
                // outer switch and fails there.
                break;
            }
            if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
                eat();
                frames.pop_back();
                // A closed array or object counts as a finished value of the frame around it, so
                // in "[[],1]" the comma after the inner array is accepted.
                accept_comma = true;
                continue;
            }
            if (c < 0) {
                return fail_after_next(frame == '[' ? Syntax::eof_while_parsing_list
                                                    : Syntax::eof_while_parsing_object);
            }
            if (accept_comma) {
                return fail_after_next(frame == '[' ? Syntax::expected_list_comma_or_end
                                                    : Syntax::expected_object_comma_or_end);
            }
            // Only reached right after an opening bracket, when the next byte neither closes it
            // nor ends the input: the first element or key starts here.
            break;
        }
        // In an object, a key and colon must be consumed before the outer loop reads the value.
        // This covers both the first key and one after a comma, so "{"a":1,}" fails because "}" is
        // not a quote.
        if (!frames.empty() && frames.back() == '{') {
            c = skip_blanks();
            if (c == '"') {
                eat();
            } else {
                return fail_after_next(c < 0 ? Syntax::eof_while_parsing_object : Syntax::key_must_be_a_string);
            }
            if (!skip_string()) return false;
            c = skip_blanks();
            if (c == ':') {
                eat();
            } else {
                return fail_after_next(c < 0 ? Syntax::eof_while_parsing_object : Syntax::expected_colon);
            }
        }
    }
}

}  // namespace json
