#pragma once
// The texts of data errors: what was found, what was wanted, and the message forms built from
// them. Readers use these; custom value readers may too.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace json {

// Shortest text that reads back as the same double, with ".0" on integral values and an
// exponent outside 1e-5 .. 1e16: "1.0", "1.5", "1e100", "1.2345e-7", "-0.0".
std::string format_float(double value);

// The same digits without exponent and without ".0": "400", "0.0000001", "1" followed by 100
// zeros for 1e100. Used where a float names a map key on an error path.
std::string format_float_plain(double value);

// A double-quoted literal: \" \\ \n \r \t \0 escaped; other control, unprintable and
// combining characters as \u{hex}; everything else as is.
std::string debug_quote(std::string_view text);

// <found>: how the offending value is described.
namespace found {
std::string boolean(bool value);                  // boolean `true`
std::string unsigned_integer(std::uint64_t value);  // integer `5`
std::string signed_integer(std::int64_t value);   // integer `-1`
std::string floating(double value);               // floating point `1.5`
std::string string(std::string_view value);       // string "text"
inline constexpr std::string_view null = "null";
inline constexpr std::string_view sequence = "sequence";
inline constexpr std::string_view map = "map";
}  // namespace found

// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string one_of(std::span<const std::string_view> names);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string unknown_field(std::string_view key, std::span<const std::string_view> names);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

}  // namespace json
