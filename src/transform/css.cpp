// The CSS minifier: one pass over the bytes (every character it acts on is ASCII). Comments go,
// white space outside strings becomes at most one space, and that space goes wherever a
// separator ("," ";" ">" "{" "}", and ":" on its right-hand side) stands next to it. A space
// before ":" stays when a non-separator precedes it: «a :hover» (any descendant in the hover
// state) differs from «a:hover».
//
// Outside strings a backslash escapes the next character, as in CSS: the escaped character is
// never a quote, separator, comment start or white space, and a hexadecimal escape keeps the
// one white-space character that ends it.

#include <array>
#include <cstring>

#include "base/utf8_decode.h"
#include "transform/output_buffer.h"
#include "transform/transformer.h"
#include "transform/utf8_check.h"

namespace transform {

namespace {

enum Class : unsigned char { kOther, kSpace, kQuote, kSlash, kBackslash, kSeparator, kColon };

constexpr auto kClasses = [] {
    std::array<unsigned char, 256> table{};
    table[' '] = table['\t'] = table['\n'] = table['\r'] = table['\f'] = kSpace;
    table['"'] = table['\''] = kQuote;
    table['/'] = kSlash;
    table['\\'] = kBackslash;
    table[','] = table[';'] = table['>'] = table['{'] = table['}'] = kSeparator;
    table[':'] = kColon;
    return table;
}();

bool is_space(char c) { return kClasses[static_cast<unsigned char>(c)] == kSpace; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

base::Result<std::string> CssTransformer::transform(std::string_view body) const {
    ZG_TRY_STATUS(detail::require_utf8(body, "CSS"));
    const std::size_t n = body.size();
    std::string out = detail::output_buffer(n);
    char* w = out.data();
    std::size_t used = 0;
    bool pending = false;
    bool after_separator = false;  // the last character written is a separator
    std::size_t escaped_end = 0;   // output written up to the end of the last escape
    auto copy = [&](std::size_t from, std::size_t to) {
        std::memcpy(w + used, body.data() + from, to - from);
        used += to - from;
    };
    // The space a skipped run stands for, before a character that is no separator on its left.
    auto space_before = [&] {
        if (pending && used > 0 && !after_separator) w[used++] = ' ';
        pending = false;
    };

    std::size_t i = 0;
    while (i < n) {
        const char c = body[i];
        switch (kClasses[static_cast<unsigned char>(c)]) {
            case kSpace:
                pending = true;
                ++i;
                break;
            case kQuote: {
                space_before();
                std::size_t j = i + 1;
                while (j < n) {
                    const char d = body[j];
                    if (d == '\\') {
                        j += (j + 1 < n) ? 2 : 1;
                        continue;
                    }
                    ++j;
                    if (d == c) break;
                }
                copy(i, j);
                after_separator = false;
                i = j;
                break;
            }
            case kSlash:
                if (i + 1 < n && body[i + 1] == '*') {
                    const std::size_t end = body.find("*/", i + 2);
                    i = end == std::string_view::npos ? n : end + 2;
                    pending = true;
                    break;
                }
                space_before();
                w[used++] = c;
                after_separator = false;
                ++i;
                break;
            case kBackslash: {
                space_before();
                std::size_t j = i + 1;
                if (j < n) {
                    if (is_hex(body[j])) {
                        const std::size_t digits_end = std::min(n, j + 6);
                        while (j < digits_end && is_hex(body[j])) ++j;
                        if (j < n && is_space(body[j])) {
                            j += (body[j] == '\r' && j + 1 < n && body[j + 1] == '\n') ? 2 : 1;
                        }
                    } else {
                        // The escaped character, whole.
                        ++j;
                        while (j < n && base::is_utf8_continuation(body[j])) ++j;
                    }
                }
                copy(i, j);
                escaped_end = used;
                after_separator = false;
                i = j;
                break;
            }
            case kSeparator:
                pending = false;
                w[used++] = c;
                after_separator = true;
                ++i;
                break;
            case kColon:
                space_before();
                w[used++] = c;
                after_separator = true;
                ++i;
                break;
            case kOther: {
                space_before();
                w[used++] = c;
                ++i;
                while (i < n && kClasses[static_cast<unsigned char>(body[i])] == kOther) w[used++] = body[i++];
                after_separator = false;
                break;
            }
        }
    }
    std::size_t start = 0;
    while (start < used && is_space(w[start])) ++start;
    // The white space that ends an escape belongs to it and stays.
    while (used > start && used > escaped_end && is_space(w[used - 1])) --used;
    out.resize(used);
    if (start > 0) out.erase(0, start);
    return out;
}

}  // namespace transform
