#pragma once
// Replays a fuzz target's corpus (the seeds and what fuzzing added) as regression cases: every
// input goes through the target's checks, which abort on a finding. Returns the number of inputs.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fuzz {

inline std::size_t replay(const char* corpus, int (*one)(const std::uint8_t*, std::size_t)) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(ZG_FUZZ_CORPUS) / corpus)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        one(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++count;
    }
    return count;
}

}  // namespace fuzz
