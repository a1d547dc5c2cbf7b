#include "transform/utf8_check.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace transform::detail {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::optional<std::string> utf8_fault(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        }
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            const unsigned char d = p[i + k];
            const bool ok = k == 1 ? (d >= low && d <= high) : continuation(d);
            if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
        }
        i += length;
    }
    return std::nullopt;
}

base::Status require_utf8(std::string_view bytes, const char* what) {
    if (auto fault = utf8_fault(bytes)) {
        return base::fail(base::Error(std::move(*fault)).context(fmt::format("{} is not UTF-8", what)));
    }
    return {};
}

}  // namespace transform::detail
