#pragma once
// Text forms of numbers for the metrics document, the diagnostics text and the log lines:
// integers in plain decimal, floating-point values in their shortest round-trip form without
// an exponent, and sums with exactly six decimals. Every function appends to `out` and never
// fails; nothing depends on the locale.

#include <cstdint>
#include <string>

namespace base {

// Decimal digits, no grouping; a sign only for negative values.
void append_decimal(std::string& out, std::uint64_t value);
void append_decimal(std::string& out, std::int64_t value);

// The shortest decimal text that reads back as the same double, never in exponent form
// (0.5, 0.005, 0.0000001, 2.5); a whole value has no point (1, 5, 0). Non-finite values are
// written "NaN", "+Inf" and "-Inf".
void append_float(std::string& out, double value);

// Exactly six digits after the point (0.250000, 12.000000), rounded to nearest; non-finite
// values as for `append_float`.
void append_fixed6(std::string& out, double value);

// The same forms returned as new texts.
std::string decimal_text(std::uint64_t value);
std::string float_text(double value);
std::string fixed6_text(double value);

}  // namespace base
