#pragma once
// Lists of distinct names for limit tests: numbered("h", 3) is {"h0", "h1", "h2"}.

#include <cstddef>
#include <string>
#include <vector>

namespace support {

inline std::vector<std::string> numbered(const std::string& stem, std::size_t count) {
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(stem + std::to_string(i));
    return out;
}

}  // namespace support
