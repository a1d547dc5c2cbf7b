#pragma once
// UTF-8 checks for text that arrives from outside (files, request bodies, environment variables),
// and the Unicode white-space trim of configured names and values.

#include <string_view>

namespace base {

// True when `text` is well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool valid_utf8(std::string_view text);

// `text` without the Unicode white space (the White_Space property) at both ends. Only
// well-formed UTF-8 counts: a stray continuation byte, a truncated or overlong sequence is never
// white space, so the trim stops there.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace base
