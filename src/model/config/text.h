#pragma once
// Text checks shared by the configuration records: Unicode white space and control characters
// in UTF-8 text.

#include <string_view>

#include "base/utf8.h"

namespace config {

// `text` without the Unicode white space at both ends (malformed UTF-8 is never white space).
using base::trim_unicode_whitespace;

// True when `text` holds a control character: a code point U+0000..U+001F or U+007F..U+009F.
bool has_control_character(std::string_view text);

}  // namespace config
