/*
 * Builds the wording of data errors and turns the values quoted in them into text. Both float
 * formatters get digits and an exponent from shortest() and differ in where they put the point and
 * when they use an exponent. Quoted text is decoded one code point at a time, then escaped or
 * appended again as UTF-8. The messages about unknown names list the accepted ones through
 * one_of().
 */
#include "json/messages.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utf8_decode.h"
#include "json/utf8.h"

namespace json {

namespace {

// A finite, non-zero double as its shortest round-trip decimal digits and the power of ten
// of the first digit: value = 0.d1d2d3... * 10^(exponent + 1).
struct Decimal {
    bool negative = false;
    std::string digits;
    int exponent = 0;
};

// Splits the scientific form into its parts: -125 is written as "-1.25e+02" and gives negative,
// digits "125" and exponent 2. The value must be finite, because "inf" and "nan" hold no exponent
// to find; the callers handle those first.
Decimal shortest(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    Decimal out;
    if (!text.empty() && text.front() == '-') {
        out.negative = true;
        text.remove_prefix(1);
    }
    const std::size_t e = text.find('e');
    for (char c : text.substr(0, e)) {
        if (c != '.') out.digits += c;
    }
    int exponent = 0;
    // std::from_chars accepts a minus sign but no plus sign, so a plus is stepped over.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    out.exponent = exponent;
    return out;
}

struct EscapeRange {
    char32_t first;
    char32_t last;
};

constexpr EscapeRange kEscapeRanges[] = {
#include "json/debug_escape_table.inc"
};

// The binary search finds the first range that starts after the character, so only the range
// before it can contain it. This needs the table sorted by first, without overlaps. With ranges
// 10-20 and 30-40, 25 finds the second, steps back to the first and fails, as 25 is above 20.
bool needs_unicode_escape(char32_t c) {
    const auto* end = std::end(kEscapeRanges);
    const auto* it = std::upper_bound(std::begin(kEscapeRanges), end, c,
                                      [](char32_t v, const EscapeRange& r) { return v < r.first; });
    if (it == std::begin(kEscapeRanges)) return false;
    --it;
    return c <= it->last;
}

// Decodes one UTF-8 sequence; a byte that starts no valid sequence gives U+FFFD.
char32_t decode_utf8(std::string_view text, std::size_t& i) {
    const base::Utf8Sequence s = base::decode_utf8(text.substr(i));
    if (s.length == 0) {
        // Moving on by one byte guarantees that the loop in debug_quote() ends, and gives each
        // undecodable byte its own replacement character.
        ++i;
        return 0xFFFD;
    }
    i += s.length;
    return s.code_point;
}

std::string names_text(std::span<const std::string_view> names) { return one_of(names); }

}  // namespace

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Negative zero compares equal to zero, so only the sign bit tells them apart.
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    const Decimal d = shortest(value);
    const int length = static_cast<int>(d.digits.size());
    const int kk = d.exponent + 1;  // value = 0.digits * 10^kk
    const int k = kk - length;      // value = digits * 10^k
    std::string out = d.negative ? "-" : "";
    // Whole numbers of up to 16 digits: 1500 has digits "15", kk 4 and k 2, so two zeros are
    // added. The ".0" keeps the result recognisable as a float.
    if (k >= 0 && kk <= 16) {
        out += d.digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += d.digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        // The point falls inside the digits: 1.5 has kk 1, which leaves one digit before it.
        out += d.digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // Small values keep plain notation down to kk -4: 0.0015 has kk -2, so two zeros follow
        // the point.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d.digits;
    } else {
        // Outside those ranges one digit stands before the point, and the exponent is kk - 1: 1e16
        // has kk 17 and prints "1e16", and 0.0000015 prints "1.5e-6".
        out += d.digits.substr(0, 1);
        if (length > 1) {
            out += '.';
            out += d.digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

// Unlike format_float(), this uses no exponent and adds no ".0": 1500 prints "1500", and 1e20
// prints a 1 followed by twenty zeros.
std::string format_float_plain(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0" : "0";
    const Decimal d = shortest(value);
    const int length = static_cast<int>(d.digits.size());
    const int kk = d.exponent + 1;
    std::string out = d.negative ? "-" : "";
    if (kk >= length) {
        out += d.digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
    } else if (kk > 0) {
        out += d.digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += d.digits.substr(static_cast<std::size_t>(kk));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += d.digits;
    }
    return out;
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t c = decode_utf8(text, i);
        switch (c) {
            // Inside the switch, continue moves on to the next character of the while loop, so
            // these short escapes bypass the table lookup.
            case U'\0': out += "\\0"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\\': out += "\\\\"; continue;
            case U'"': out += "\\\""; continue;
            default: break;
        }
        if (needs_unicode_escape(c)) {
            char buffer[16];
            // Lowercase hex without padding; the longest code point, 10ffff, makes ten characters,
            // which fit the buffer with the terminating null.
            const int n = std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
            out.append(buffer, static_cast<std::size_t>(n));
        } else {
            detail::append_utf8(out, c);
        }
    }
    out += '"';
    return out;
}

namespace found {

std::string boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string unsigned_integer(std::uint64_t value) { return "integer `" + std::to_string(value) + "`"; }
std::string signed_integer(std::int64_t value) { return "integer `" + std::to_string(value) + "`"; }
// The ".0" from format_float() makes a double 1 read as `1.0`, distinct from the integer `1`.
std::string floating(double value) { return "floating point `" + format_float(value) + "`"; }
std::string string(std::string_view value) { return "string " + debug_quote(value); }

}  // namespace found

// The form depends on the count: `a` for one name, `a` or `b` for two, and one of `a`, `b`, `c`
// for three. An empty list gives an empty string.
std::string one_of(std::span<const std::string_view> names) {
    std::string out;
    if (names.size() > 2) out.append("one of ");
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out.append(names.size() == 2 ? " or " : ", ");
        out.push_back('`');
        out.append(names[i]);
        out.push_back('`');
    }
    return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    std::string out = "invalid type: ";
    out += found;
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    std::string out = "invalid value: ";
    out += found;
    out += ", expected ";
    out += expected;
    return out;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    std::string out = "invalid length " + std::to_string(length) + ", expected ";
    out += expected;
    return out;
}

std::string unknown_field(std::string_view key, std::span<const std::string_view> names) {
    std::string out = "unknown field `";
    out += key;
    // Handled apart because one_of() returns nothing for an empty list, which would leave the
    // sentence ending after "expected".
    if (names.empty()) return out + "`, there are no fields";
    return out + "`, expected " + names_text(names);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string out = "unknown variant `";
    out += name;
    if (names.empty()) return out + "`, there are no variants";
    // With names a and b, an unknown x reads: unknown variant `x`, expected `a` or `b`.
    return out + "`, expected " + names_text(names);
}

std::string missing_field(std::string_view key) {
    std::string out = "missing field `";
    out += key;
    return out + "`";
}

std::string duplicate_field(std::string_view key) {
    std::string out = "duplicate field `";
    out += key;
    return out + "`";
}

}  // namespace json
