/*
 * Formats numbers with std::to_chars into a stack buffer and appends the characters written, so no
 * locale is involved. The floating-point functions first let append_non_finite() deal with NaN and
 * infinities, and the functions returning a string wrap the appending ones.
 */
#include "base/number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace base {
namespace {

// Room for the longest fixed form of a finite double: 309 integer digits for the largest,
// about 330 characters for the shortest form of the smallest subnormal.
constexpr std::size_t kBuffer = 400;

// True means the text is already written and the caller must stop.
bool append_non_finite(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
        return true;
    }
    return false;
}

// The arguments choose the to_chars overload: value and format give the shortest round-trip form,
// a precision after them a fixed number of digits. If the buffer were too small, nothing would be
// appended.
template <class... Args>
void append_chars(std::string& out, Args... args) {
    std::array<char, kBuffer> buffer;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), args...);
    if (result.ec == std::errc{}) out.append(buffer.data(), result.ptr);
}

}  // namespace

void append_decimal(std::string& out, std::uint64_t value) {
    // The longest values, 18446744073709551615 and -9223372036854775808, take 20 characters, so
    // the conversion cannot fail and its error code goes unchecked.
    std::array<char, 24> buffer;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
}

void append_decimal(std::string& out, std::int64_t value) {
    std::array<char, 24> buffer;
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
}

void append_float(std::string& out, double value) {
    if (append_non_finite(out, value)) return;
    append_chars(out, value, std::chars_format::fixed);
}

void append_fixed6(std::string& out, double value) {
    if (append_non_finite(out, value)) return;
    append_chars(out, value, std::chars_format::fixed, 6);
}

std::string decimal_text(std::uint64_t value) {
    std::string out;
    append_decimal(out, value);
    return out;
}

std::string float_text(double value) {
    std::string out;
    append_float(out, value);
    return out;
}

std::string fixed6_text(double value) {
    std::string out;
    append_fixed6(out, value);
    return out;
}

}  // namespace base
