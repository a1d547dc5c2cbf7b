#pragma once
// ASCII text helpers: letter case and trimming. Only the 26 ASCII letters change case; every
// other byte, including each byte of a multi-byte UTF-8 character, is left as it is.

#include <string>
#include <string_view>

namespace base {

// Space, tab, line feed, vertical tab, form feed and carriage return.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\v\f\r";

constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// True when `a` and `b` have the same length and the same bytes once ASCII letters are folded.
constexpr bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// A copy of `text` with its ASCII letters in lower case.
inline std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// A copy of `text` with its ASCII letters in upper case.
inline std::string to_upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

// `text` without the bytes listed in `space` at either end.
constexpr std::string_view trim_ascii(std::string_view text, std::string_view space = kAsciiWhitespace) noexcept {
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

}  // namespace base
