#pragma once
// UTF-8 checks for text that arrives from outside (files, request bodies, environment variables),
// and the Unicode white-space trim of configured names and values.

#include <string>
#include <string_view>

namespace base {

// True when `text` is well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool valid_utf8(std::string_view text);

// `text` without the Unicode white space (the White_Space property) at both ends. Only
// well-formed UTF-8 counts: a stray continuation byte, a truncated or overlong sequence is never
// white space, so the trim stops there.
std::string_view trim_unicode_whitespace(std::string_view text);

// Whether `text` holds a control character: U+0000..U+001F or U+007F..U+009F. A byte that
// does not decode counts as one, so malformed text is never taken for clean text.
bool holds_control_character(std::string_view text);

// Appends `c` (at most U+10FFFF) as one to four bytes.
inline void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace base
