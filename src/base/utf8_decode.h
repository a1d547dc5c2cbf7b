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

// The sequence at the start of `text` (RFC 3629: no overlong forms, no surrogates, nothing above
// U+10FFFF).
Utf8Sequence decode_utf8(std::string_view text) noexcept;

}  // namespace base
