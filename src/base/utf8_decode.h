#pragma once
// Decoding UTF-8 one sequence at a time, for the validators and for the writers that replace
// malformed input.

#include <cstddef>
#include <string_view>

namespace base {

// One decoded UTF-8 sequence.
struct Utf8Sequence {
    // Its bytes (1 to 4); 0 when the text is empty or does not start with a well-formed sequence.
    std::size_t length = 0;
    // The bytes that began a well-formed sequence before it broke off or the text ended (the
    // "maximal subpart"; 0 when the first byte starts none): a decoder that replaces malformed
    // input by U+FFFD replaces this many bytes, and at least one.
    std::size_t valid_prefix = 0;
    char32_t code_point = 0;
};

// Whether `byte` continues a sequence (10xxxxxx): a cut just before it splits a character.
constexpr bool is_utf8_continuation(char byte) noexcept { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// How many bytes the sequence that `lead` starts claims to have: 2, 3 or 4 for C0..DF, E0..EF and
// F0..FF, 1 for any other byte. Nothing is checked: the claim of a malformed lead byte is
// counted as it stands, for walkers that step over text without decoding it.
constexpr std::size_t utf8_claimed_length(char lead) noexcept {
    const auto c = static_cast<unsigned char>(lead);
    return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
}

// The sequence at the start of `text` (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF).
Utf8Sequence decode_utf8(std::string_view text) noexcept;

}  // namespace base
