#pragma once
// Text checks shared by the configuration records: Unicode white space and control characters
// in UTF-8 text.

#include <string_view>

namespace config {

// `text` without the Unicode white space (the White_Space property) at both ends. Bytes that
// are not well-formed UTF-8 are never white space.
std::string_view trim_unicode_whitespace(std::string_view text);

// True when `text` holds a control character: a code point U+0000..U+001F or U+007F..U+009F.
bool has_control_character(std::string_view text);

}  // namespace config
