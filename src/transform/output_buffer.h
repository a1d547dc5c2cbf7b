#pragma once
// The minifiers' output buffer: as long as the input, never longer, filled by the scanner.

#include <cstddef>
#include <string>

namespace transform::detail {

// A string of n bytes whose contents the caller writes before reading (no zero fill).
inline std::string output_buffer(std::size_t n) {
    std::string out;
    // The size is set from n itself: libstdc++ 12 may hand the operation the new capacity.
    out.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
    return out;
}

}  // namespace transform::detail
