// The seed corpus of the decoder fuzz target (and what fuzzing added to it) replayed as
// regression cases: every input goes through the target's checks, which abort on a finding.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fuzz {
int decode_one(const std::uint8_t* bytes, std::size_t size);
}  // namespace fuzz

namespace {

TEST(FuzzCorpus, Decode) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(ZG_FUZZ_CORPUS) / "decode")) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        fuzz::decode_one(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++count;
    }
    EXPECT_GT(count, 0u);
}

}  // namespace
