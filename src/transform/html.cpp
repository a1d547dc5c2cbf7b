// The HTML minifier: removes prose comments («<!-- text -->», text starting with white space)
// from the text of a document and copies every other byte. Kept: comments inside tags, the
// content of raw elements (script, style, textarea, title, ...), comments whose text starts
// with no white space (conditional comments, framework hydration markers), white-space-only
// comments (text separators) and Knockout's virtual elements («<!-- ko ... -->», «<!-- /ko -->»).
// When a comment has no end, the body is returned unchanged.
//
// Comments end where browsers end them: «<!-->» and «<!--->» are whole comments, and "-->" or
// "--!>" closes one. A "<" starts a tag only when a letter, "/", "!" or "?" follows it; the tag
// runs to the first ">" outside quotes.
//
// A "<" without a later ">" is text. To stay linear on a body full of them, the scanner keeps
// the set of quote states (none, in "...", in '...') from which a scan is known to run off the
// end, carried along as the cursor moves: quotes swap states, so the set keeps its size, and it
// grows only when a scan from a new state runs off the end, at most three times.

#include <array>
#include <cstring>

#include "base/ascii.h"
#include "base/utf8.h"
#include "transform/output_buffer.h"
#include "transform/transformer.h"
#include "transform/utf8_check.h"

namespace transform {

namespace {

constexpr unsigned kNone = 1;
constexpr unsigned kDouble = 2;
constexpr unsigned kSingle = 4;
constexpr unsigned kAllStates = 7;

// The quote states reached from `states` over the byte c (no ">" outside quotes).
unsigned carry(unsigned states, char c) {
    if (c == '"') return (states & kSingle) | ((states & kNone) << 1) | ((states & kDouble) >> 1);
    if (c == '\'') return (states & kDouble) | ((states & kNone) << 2) | ((states & kSingle) >> 2);
    return states;
}

bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool name_delimiter(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

// Elements whose content is not scanned for comments. `plaintext` never ends.
enum class Raw : unsigned char { none, plaintext, other };

constexpr std::array<std::string_view, 10> kRawElements = {"pre", "style",  "script",  "textarea", "title",
                                                           "xmp", "iframe", "noembed", "noframes", "noscript"};

// Comment text that goes: it starts with white space, holds more than white space and is not
// one of Knockout's virtual-element markers.
bool prose_comment(std::string_view text) {
    if (text.empty() || !html_space(text.front())) return false;
    std::size_t a = 0;
    std::size_t b = text.size();
    while (a < b && html_space(text[a])) ++a;
    while (b > a && html_space(text[b - 1])) --b;
    const std::string_view inner = text.substr(a, b - a);
    if (inner.empty()) return false;
    for (std::string_view marker : {std::string_view("ko"), std::string_view("/ko")}) {
        if (inner.starts_with(marker) && (inner.size() == marker.size() || html_space(inner[marker.size()]))) {
            return false;
        }
    }
    return true;
}

struct CommentEnd {
    std::size_t text_end;  // where the comment's text ends
    std::size_t end;       // after the closing ">"
};

// The end of the comment whose "<!--" is at p, or nullopt when it has none.
std::optional<CommentEnd> comment_end(std::string_view body, std::size_t p) {
    const std::size_t k = p + 4;
    const std::size_t n = body.size();
    if (k < n && body[k] == '>') return CommentEnd{k, k + 1};
    if (k + 1 < n && body[k] == '-' && body[k + 1] == '>') return CommentEnd{k, k + 2};
    std::size_t from = k;
    for (;;) {
        const std::size_t q = body.find("--", from);
        if (q == std::string_view::npos) return std::nullopt;
        if (q + 2 < n && body[q + 2] == '>') return CommentEnd{q, q + 3};
        if (q + 3 < n && body[q + 2] == '!' && body[q + 3] == '>') return CommentEnd{q, q + 4};
        from = q + 1;
    }
}

class Scanner {
public:
    Scanner(std::string_view in, char* out) : in_(in), n_(in.size()), out_(out) {}

    // The output length, or nullopt when the body must stay as it is.
    std::optional<std::size_t> run();

private:
    void copy(std::size_t from, std::size_t to) {
        std::memcpy(out_ + w_, in_.data() + from, to - from);
        w_ += to - from;
    }
    // Moves the known dead-end states over [from, to).
    void carry_over(std::size_t from, std::size_t to) {
        if (dead_ == 0 || dead_ == kAllStates) return;
        for (std::size_t i = from; i < to; ++i) dead_ = carry(dead_, in_[i]);
    }
    // The ">" that ends a tag whose "<" is at p - 1, scanning from p outside quotes.
    std::size_t tag_end(std::size_t p) const {
        char quote = 0;
        for (std::size_t i = p; i < n_; ++i) {
            const char c = in_[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '>') {
                return i;
            } else if (c == '"' || c == '\'') {
                quote = c;
            }
        }
        return std::string_view::npos;
    }
    void examine(std::string_view inner);

    std::string_view in_;
    std::size_t n_;
    char* out_;
    std::size_t w_ = 0;
    unsigned dead_ = 0;
    Raw raw_ = Raw::none;
    std::string_view raw_name_;
};

void Scanner::examine(std::string_view inner) {
    inner = base::trim_unicode_whitespace(inner);
    if (inner.empty() || inner.front() == '!' || inner.front() == '?') return;
    bool closing = false;
    if (inner.front() == '/') {
        closing = true;
        inner = base::trim_unicode_whitespace(inner.substr(1));
        if (inner.empty()) return;
    }
    std::size_t length = 0;
    while (length < inner.size() && !name_delimiter(inner[length])) ++length;
    const std::string_view name = inner.substr(0, length);
    if (name.empty()) return;
    if (closing) {
        if (raw_ == Raw::other && base::iequals_ascii(name, raw_name_)) raw_ = Raw::none;
        return;
    }
    if (raw_ != Raw::none) return;
    // A self-closing flag does not stop a raw element in HTML («<script/>» still opens one).
    if (base::iequals_ascii(name, "plaintext")) {
        raw_ = Raw::plaintext;
        return;
    }
    for (std::string_view raw : kRawElements) {
        if (base::iequals_ascii(name, raw)) {
            raw_ = Raw::other;
            raw_name_ = raw;
            return;
        }
    }
}

std::optional<std::size_t> Scanner::run() {
    std::size_t i = 0;
    while (i < n_) {
        const void* lt = std::memchr(in_.data() + i, '<', n_ - i);
        const std::size_t j = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - in_.data()) : n_;
        copy(i, j);
        carry_over(i, j);
        i = j;
        if (i == n_) break;
        if (raw_ == Raw::plaintext) {
            copy(i, n_);
            break;
        }
        if (raw_ == Raw::none && in_.compare(i, 4, "<!--") == 0) {
            const auto end = comment_end(in_, i);
            if (!end) return std::nullopt;
            if (!prose_comment(in_.substr(i + 4, end->text_end - (i + 4)))) copy(i, end->end);
            carry_over(i, end->end);
            i = end->end;
            continue;
        }
        const bool tag_start =
            i + 1 < n_ && (ascii_letter(in_[i + 1]) || in_[i + 1] == '/' || in_[i + 1] == '!' || in_[i + 1] == '?');
        if (!tag_start || (dead_ & kNone)) {
            out_[w_++] = '<';
            ++i;
            continue;
        }
        const std::size_t q = tag_end(i + 1);
        if (q == std::string_view::npos) {
            // No ">" from here: the "<" is text, and so is every later "<" reaching this state.
            dead_ |= kNone;
            out_[w_++] = '<';
            ++i;
            continue;
        }
        copy(i, q + 1);
        carry_over(i, q + 1);
        examine(in_.substr(i + 1, q - i - 1));
        i = q + 1;
    }
    return w_;
}

}  // namespace

base::Result<std::string> HtmlTransformer::transform(std::string_view body) const {
    ZG_TRY_STATUS(detail::require_utf8(body, "HTML"));
    std::string out = detail::output_buffer(body.size());
    Scanner scanner(body, out.data());
    const auto length = scanner.run();
    if (!length) {
        // An unterminated comment: the body as it is, in the buffer already held.
        std::memcpy(out.data(), body.data(), body.size());
        return out;
    }
    out.resize(*length);
    return out;
}

}  // namespace transform
