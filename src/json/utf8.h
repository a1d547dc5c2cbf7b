#pragma once
// UTF-8 encoding of one code point, for the lexer's decoded escapes and the message texts.

#include "base/utf8.h"

namespace json::detail {

using base::append_utf8;

}  // namespace json::detail
