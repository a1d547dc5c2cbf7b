// The JavaScript minifier: one pass over the bytes (every character it acts on is ASCII, so
// UTF-8 sequences are copied byte by byte). Only runs of horizontal white space in code change:
// a run becomes one space when code follows on its line and disappears before a line break or
// the end of the body.
//
// A "/" that opens no comment may be a division or the start of a regular expression, which a
// scanner cannot tell apart, so the rest of its line is copied unchanged. When that stretch
// could leave the scanner in a state it cannot see (a backtick, a "/*" not closed on the line,
// a brace inside a template substitution, a backslash before the line break), everything from
// there to the end of the body is copied unchanged.

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "transform/output_buffer.h"
#include "transform/transformer.h"
#include "transform/utf8_check.h"

namespace transform {

namespace {

// Template literals nested through substitutions deeper than this are copied unchanged from
// there on, so the stack of open substitutions stays small whatever the input.
constexpr std::size_t kMaxTemplateDepth = 1024;

enum Class : unsigned char { kOther, kSpace, kBreak, kQuote, kBacktick, kSlash, kOpenBrace, kCloseBrace };

constexpr auto kClasses = [] {
    std::array<unsigned char, 256> table{};
    table[' '] = table['\t'] = table['\v'] = table['\f'] = kSpace;
    table['\n'] = table['\r'] = kBreak;
    table['"'] = table['\''] = kQuote;
    table['`'] = kBacktick;
    table['/'] = kSlash;
    table['{'] = kOpenBrace;
    table['}'] = kCloseBrace;
    return table;
}();

bool is_break(char c) { return c == '\n' || c == '\r'; }

class Scanner {
public:
    Scanner(std::string_view in, char* out) : in_(in), n_(in.size()), out_(out) {}

    std::size_t run();

private:
    void put(char c) { out_[w_++] = c; }
    void copy(std::size_t from, std::size_t to) {
        std::memcpy(out_ + w_, in_.data() + from, to - from);
        w_ += to - from;
    }
    void flush() {
        if (pending_) {
            put(' ');
            pending_ = false;
        }
    }
    // End of the line that starts at `from`: the index of its LF or CR, or the body's end.
    std::size_t line_end(std::size_t from) const {
        for (std::size_t i = from; i < n_; ++i) {
            if (is_break(in_[i])) return i;
        }
        return n_;
    }
    // Whether the stretch [from, to) after a "/" may leave the scanner in a state it cannot see.
    bool hides_state(std::size_t from, std::size_t to) const;

    // Each returns the index after what it consumed.
    std::size_t string(std::size_t i, char quote);
    std::size_t template_text(std::size_t i);
    std::size_t line_comment(std::size_t i);
    std::size_t block_comment(std::size_t i);

    std::string_view in_;
    std::size_t n_;
    char* out_;
    std::size_t w_ = 0;
    bool pending_ = false;
    // Open substitutions, innermost last; each holds the depth of braces opened inside it.
    std::vector<std::uint32_t> substitutions_;
};

bool Scanner::hides_state(std::size_t from, std::size_t to) const {
    if (to < n_ && to > from && in_[to - 1] == '\\') return true;
    bool open_seen = false;
    std::size_t last_open = 0;
    bool closed_after = false;
    for (std::size_t i = from; i < to; ++i) {
        const char c = in_[i];
        if (c == '`') return true;
        if ((c == '{' || c == '}') && !substitutions_.empty()) return true;
        if (c == '/' && i + 1 < to && in_[i + 1] == '*') {
            open_seen = true;
            last_open = i;
            closed_after = false;
        } else if (c == '*' && i + 1 < to && in_[i + 1] == '/' && open_seen && i >= last_open + 2) {
            closed_after = true;
        }
    }
    return open_seen && !closed_after;
}

std::size_t Scanner::string(std::size_t i, char quote) {
    // i is just after the opening quote; line breaks do not end a string.
    while (i < n_) {
        const char c = in_[i];
        if (c == '\\') {
            i += (i + 1 < n_) ? 2 : 1;
            continue;
        }
        ++i;
        if (c == quote) return i;
    }
    return i;
}

std::size_t Scanner::line_comment(std::size_t i) {
    while (i < n_ && !is_break(in_[i])) ++i;
    return i;
}

std::size_t Scanner::block_comment(std::size_t i) {
    // i is just after "/*".
    const std::size_t pos = in_.find("*/", i);
    return pos == std::string_view::npos ? n_ : pos + 2;
}

std::size_t Scanner::template_text(std::size_t i) {
    // i is inside template text. Returns after the closing backtick, after "${" (with the
    // substitution pushed), or at the end of the body.
    while (i < n_) {
        const char c = in_[i];
        if (c == '\\') {
            i += (i + 1 < n_) ? 2 : 1;
            continue;
        }
        if (c == '`') return i + 1;
        if (c == '$' && i + 1 < n_ && in_[i + 1] == '{') {
            substitutions_.push_back(0);
            return i + 2;
        }
        ++i;
    }
    return i;
}

std::size_t Scanner::run() {
    std::size_t i = 0;
    while (i < n_) {
        const char c = in_[i];
        switch (kClasses[static_cast<unsigned char>(c)]) {
            case kOther: {
                flush();
                // A run of ordinary characters at once.
                put(c);
                ++i;
                while (i < n_ && kClasses[static_cast<unsigned char>(in_[i])] == kOther) put(in_[i++]);
                break;
            }
            case kSpace:
                pending_ = true;
                ++i;
                break;
            case kBreak:
                pending_ = false;
                put(c);
                ++i;
                break;
            case kQuote: {
                flush();
                const std::size_t end = string(i + 1, c);
                copy(i, end);
                i = end;
                break;
            }
            case kBacktick: {
                flush();
                if (substitutions_.size() >= kMaxTemplateDepth) {
                    copy(i, n_);
                    return w_;
                }
                const std::size_t end = template_text(i + 1);
                copy(i, end);
                i = end;
                break;
            }
            case kOpenBrace:
                flush();
                if (!substitutions_.empty()) ++substitutions_.back();
                put(c);
                ++i;
                break;
            case kCloseBrace:
                flush();
                put(c);
                ++i;
                if (!substitutions_.empty()) {
                    if (substitutions_.back() == 0) {
                        // The substitution ends: back in the template's text.
                        substitutions_.pop_back();
                        const std::size_t end = template_text(i);
                        copy(i, end);
                        i = end;
                    } else {
                        --substitutions_.back();
                    }
                }
                break;
            case kSlash: {
                flush();
                if (i + 1 < n_ && in_[i + 1] == '*') {
                    const std::size_t end = block_comment(i + 2);
                    copy(i, end);
                    i = end;
                } else if (i + 1 < n_ && in_[i + 1] == '/') {
                    const std::size_t end = line_comment(i + 2);
                    copy(i, end);
                    i = end;
                } else {
                    // After a lone slash: the rest of the line as it is.
                    const std::size_t end = line_end(i + 1);
                    if (hides_state(i + 1, end)) {
                        copy(i, n_);
                        return w_;
                    }
                    copy(i, end);
                    i = end;
                }
                break;
            }
        }
    }
    return w_;
}

}  // namespace

base::Result<std::string> JsTransformer::transform(std::string_view body) const {
    ZG_TRY_STATUS(detail::require_utf8(body, "JavaScript"));
    std::string out = detail::output_buffer(body.size());
    Scanner scanner(body, out.data());
    std::size_t length = scanner.run();
    while (length > 0 && (out[length - 1] == ' ' || out[length - 1] == '\t')) --length;
    out.resize(length);
    return out;
}

}  // namespace transform
