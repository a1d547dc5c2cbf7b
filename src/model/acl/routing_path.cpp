/*
 * Turns a raw request path into the one decoded form used for routing, or refuses it.
 * `routing_path` copies plain paths directly and otherwise decodes each escape once, merging
 * repeated slashes on the way. UTF-8 and dot segments are checked on the decoded result.
 * `validate_decoded_routing_path` applies similar rules to a path that is already decoded, without
 * changing it.
 */
#include "model/acl/routing_path.h"

#include "base/hex.h"
#include "base/utf8.h"

namespace acl {
namespace {

bool valid_form(std::string_view path) {
    return !path.empty() && path.size() <= kMaxRoutingPathBytes && path.front() == '/';
}

bool is_control_or_del(unsigned char b) { return b < 0x20 || b == 0x7f; }

// Bytes that must never be decoded into a path: they would change how it splits or parses.
bool ambiguous_when_decoded(unsigned char b) {
    // Refusing an escaped "%" keeps the result from holding a second layer of escapes: "%252F"
    // fails at "%25".
    return is_control_or_del(b) || b == '#' || b == '%' || b == '/' || b == ';' || b == '?' || b == '\\';
}

// "%" and "/" are absent because the callers handle them themselves.
bool invalid_raw(unsigned char b) { return b <= 0x20 || b == 0x7f || b == '#' || b == ';' || b == '?' || b == '\\'; }

// Splits at every "/" (the empty segment before a leading slash and after a trailing one count).
bool has_dot_segment(std::string_view path) {
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        const auto segment =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Only whole segments count, so "/a..b" and "/..." pass.
        if (segment == "." || segment == "..") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

// True when the path is copied unchanged: printable ASCII only (so valid UTF-8), no escape, no
// character that is refused, no "//" to collapse.
bool copies_unchanged(std::string_view raw) {
    char previous = 0;
    for (const char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        if (invalid_raw(b) || b > 0x7f || b == '%' || (b == '/' && previous == '/')) return false;
        previous = c;
    }
    return true;
}

}  // namespace

base::Result<std::string> routing_path(std::string_view raw) {
    if (!valid_form(raw)) return base::fail("invalid path length or form");
    if (copies_unchanged(raw)) {
        if (has_dot_segment(raw)) return base::fail("ambiguous path segments");
        return std::string(raw);
    }
    std::string out;
    // Decoding and merging only shorten the path, so this capacity is enough.
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const auto b = static_cast<unsigned char>(raw[i]);
        if (b == '%') {
            // Both digits must lie inside the text: in "/%4" the escape starts at 1, and 1 + 2
            // reaches the size 3.
            if (i + 2 >= raw.size()) return base::fail("truncated path escape");
            const int high = base::hex_value(raw[i + 1]);
            if (high < 0) return base::fail("invalid path escape");
            const int low = base::hex_value(raw[i + 2]);
            if (low < 0) return base::fail("invalid path escape");
            const auto decoded = static_cast<unsigned char>(high * 16 + low);
            if (ambiguous_when_decoded(decoded)) return base::fail("ambiguous encoded path character");
            out.push_back(static_cast<char>(decoded));
            i += 3;
            continue;
        }
        if (invalid_raw(b)) return base::fail("invalid path character");
        // Compares with the output, not the input. An escaped slash was refused above, so a slash
        // there came from a literal one: "/a///b" becomes "/a/b".
        if (b == '/' && !out.empty() && out.back() == '/') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(b));
        ++i;
    }
    // Has to wait for the whole output, since one character may span several escapes, as in
    // "%C3%A9".
    if (!base::valid_utf8(out)) return base::fail("invalid path UTF-8");
    // Checked after decoding so that "/%2e%2e/a" is refused just like "/../a".
    if (has_dot_segment(out)) return base::fail("ambiguous path segments");
    return out;
}

base::Status validate_decoded_routing_path(std::string_view path) {
    if (!valid_form(path)) return base::fail("invalid path length or form");
    for (char c : path) {
        const auto b = static_cast<unsigned char>(c);
        // A space is accepted here though not in raw text, because "%20" decodes to one. "/" needs
        // no test, being a plain separator by now.
        if (is_control_or_del(b) || b == '#' || b == '%' || b == ';' || b == '?' || b == '\\') {
            return base::fail("invalid decoded path character");
        }
    }
    if (has_dot_segment(path)) return base::fail("ambiguous path segments");
    return {};
}

}  // namespace acl
