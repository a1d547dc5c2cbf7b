// The seed corpora of the HTTP/1.1 fuzz targets replayed as regression cases.
#include <gtest/gtest.h>

#include "replay.h"

namespace fuzz {
int http1_head_one(const std::uint8_t* bytes, std::size_t size);
int chunked_one(const std::uint8_t* bytes, std::size_t size);
}  // namespace fuzz

namespace {

TEST(FuzzCorpus, Http1Head) { EXPECT_GT(fuzz::replay("http1_head", fuzz::http1_head_one), 0u); }

TEST(FuzzCorpus, Chunked) { EXPECT_GT(fuzz::replay("chunked", fuzz::chunked_one), 0u); }

}  // namespace
