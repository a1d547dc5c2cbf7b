/*
 * Walks the bytes once, skipping ASCII eight at a time and giving any other sequence to the
 * decoder, and turns the first fault into a message that require_utf8 wraps with the name of the
 * input.
 */
#include "transform/utf8_check.h"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8_decode.h"

namespace transform::detail {

std::optional<std::string> utf8_fault(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            // A non-ASCII byte has its top bit set, so one mask tests all eight in either byte
            // order.
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        const base::Utf8Sequence s = base::decode_utf8(bytes.substr(i));
        if (s.length == 0) {
            if (s.valid_prefix == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
            // With n = 5, a two-byte prefix at index 3 reaches the end and is incomplete; at index
            // 1 a wrong byte follows it.
            if (i + s.valid_prefix >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", s.valid_prefix, i);
        }
        i += s.length;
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
