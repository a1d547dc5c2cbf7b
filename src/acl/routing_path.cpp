#include "acl/routing_path.h"

namespace acl {
namespace {

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool valid_form(std::string_view path) {
    return !path.empty() && path.size() <= kMaxRoutingPathBytes && path.front() == '/';
}

bool is_control_or_del(unsigned char b) { return b < 0x20 || b == 0x7f; }

// Bytes that must never be decoded into a path: they would change how it splits or parses.
bool ambiguous_when_decoded(unsigned char b) {
    return is_control_or_del(b) || b == '#' || b == '%' || b == '/' || b == ';' || b == '?' || b == '\\';
}

bool invalid_raw(unsigned char b) {
    return b <= 0x20 || b == 0x7f || b == '#' || b == ';' || b == '?' || b == '\\';
}

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80, high = 0xbf;
        if (b0 >= 0xc2 && b0 <= 0xdf) {
            length = 2;
        } else if (b0 >= 0xe0 && b0 <= 0xef) {
            length = 3;
            if (b0 == 0xe0) low = 0xa0;
            if (b0 == 0xed) high = 0x9f;
        } else if (b0 >= 0xf0 && b0 <= 0xf4) {
            length = 4;
            if (b0 == 0xf0) low = 0x90;
            if (b0 == 0xf4) high = 0x8f;
        } else {
            return false;
        }
        if (i + length > n) return false;
        const auto b1 = static_cast<unsigned char>(text[i + 1]);
        if (b1 < low || b1 > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if (b < 0x80 || b > 0xbf) return false;
        }
        i += length;
    }
    return true;
}

// Splits at every "/" (the empty segment before a leading slash and after a trailing one count).
bool has_dot_segment(std::string_view path) {
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        const auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment == "." || segment == "..") return true;
        if (slash == std::string_view::npos) return false;
        start = slash + 1;
    }
}

}  // namespace

base::Result<std::string> routing_path(std::string_view raw) {
    if (!valid_form(raw)) return base::fail("invalid path length or form");
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const auto b = static_cast<unsigned char>(raw[i]);
        if (b == '%') {
            if (i + 2 >= raw.size()) return base::fail("truncated path escape");
            const int high = hex_value(static_cast<unsigned char>(raw[i + 1]));
            if (high < 0) return base::fail("invalid path escape");
            const int low = hex_value(static_cast<unsigned char>(raw[i + 2]));
            if (low < 0) return base::fail("invalid path escape");
            const auto decoded = static_cast<unsigned char>(high * 16 + low);
            if (ambiguous_when_decoded(decoded)) return base::fail("ambiguous encoded path character");
            out.push_back(static_cast<char>(decoded));
            i += 3;
            continue;
        }
        if (invalid_raw(b)) return base::fail("invalid path character");
        if (b == '/' && !out.empty() && out.back() == '/') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(b));
        ++i;
    }
    if (!valid_utf8(out)) return base::fail("invalid path UTF-8");
    if (has_dot_segment(out)) return base::fail("ambiguous path segments");
    return out;
}

base::Status validate_decoded_routing_path(std::string_view path) {
    if (!valid_form(path)) return base::fail("invalid path length or form");
    for (char c : path) {
        const auto b = static_cast<unsigned char>(c);
        if (is_control_or_del(b) || b == '#' || b == '%' || b == ';' || b == '?' || b == '\\') {
            return base::fail("invalid decoded path character");
        }
    }
    if (has_dot_segment(path)) return base::fail("ambiguous path segments");
    return {};
}

}  // namespace acl
