#pragma once
// UTF-8 checks for text that arrives from outside (files, request bodies, environment variables).

#include <string_view>

namespace base {

// True when `text` is well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool valid_utf8(std::string_view text);

}  // namespace base
