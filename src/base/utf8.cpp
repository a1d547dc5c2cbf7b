/*
 * Decodes text one sequence at a time, and rests validation, control-character search and trimming
 * on decode_utf8. A result of length 0 means nothing could be decoded, and each caller settles
 * what that means: invalid, a control character, or the end of the trim. The loops advance by the
 * decoded length, so they must test for 0 first or they would never end.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

#include "base/utf8_decode.h"

namespace base {

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

Utf8Sequence decode_utf8(std::string_view text) noexcept {
    if (text.empty()) return {};
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return {1, 1, b0};
    std::size_t length;
    // These bounds apply to the second byte only and open up again after it. E0 needs A0 or more,
    // since E0 80 80 would be an overlong form; F4 stops at 8F, since F4 8F BF BF is U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t c;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {};
    }
    for (std::size_t k = 1; k < length; ++k) {
        // k bytes were good so far: E2 82 followed by the end of the text returns a valid_prefix
        // of 2.
        if (k >= text.size() || p[k] < lo || p[k] > hi) return {0, k, 0};
        c = (c << 6) | (p[k] & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    return {length, length, c};
}

bool valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII runs, eight bytes at a time.
        while (text.size() - i >= 8) {
            std::uint64_t block;
            std::memcpy(&block, p + i, 8);
            // One set top bit means a non-ASCII byte somewhere in the block; the code below then
            // goes byte by byte up to it.
            if (block & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= text.size()) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = decode_utf8(text.substr(i)).length;
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool holds_control_character(std::string_view text) {
    while (!text.empty()) {
        const Utf8Sequence s = decode_utf8(text);
        if (s.length == 0) return true;
        if (s.code_point <= 0x1F || (s.code_point >= 0x7F && s.code_point <= 0x9F)) return true;
        text.remove_prefix(s.length);
    }
    return false;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    while (!text.empty()) {
        const Utf8Sequence s = decode_utf8(text);
        if (s.length == 0 || !is_white_space(s.code_point)) break;
        text.remove_prefix(s.length);
    }
    while (!text.empty()) {
        // Step back to the first byte of the last code point (at most three bytes back).
        std::size_t start = text.size() - 1;
        // Stops at three bytes from the end, which is enough because no white-space code point is
        // longer (U+3000 takes three).
        while (start > 0 && text.size() - start < 3 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const Utf8Sequence s = decode_utf8(text.substr(start));
        // The decoded sequence must reach the end exactly: in a space followed by a stray 80, the
        // space decodes but the 80 stays, so the trim stops.
        if (s.length == 0 || start + s.length != text.size() || !is_white_space(s.code_point)) break;
        text.remove_suffix(s.length);
    }
    return text;
}

}  // namespace base
