// The seed corpora of the HTTP/1.1 fuzz targets (and what fuzzing added to them) replayed as
// regression cases: every input goes through the target's checks, which abort on a finding.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fuzz {
int http1_head_one(const std::uint8_t* bytes, std::size_t size);
int chunked_one(const std::uint8_t* bytes, std::size_t size);
}  // namespace fuzz

namespace {

std::size_t replay(const char* corpus, int (*one)(const std::uint8_t*, std::size_t)) {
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

TEST(FuzzCorpus, Http1Head) { EXPECT_GT(replay("http1_head", fuzz::http1_head_one), 0u); }

TEST(FuzzCorpus, Chunked) { EXPECT_GT(replay("chunked", fuzz::chunked_one), 0u); }

}  // namespace
