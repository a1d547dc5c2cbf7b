// The seed corpus of the backend response reader's fuzz target replayed as regression cases.
#include <gtest/gtest.h>

#include "replay.h"

namespace fuzz {
int upstream_head_one(const std::uint8_t* bytes, std::size_t size);
}  // namespace fuzz

namespace {

TEST(FuzzCorpus, UpstreamHead) { EXPECT_GT(fuzz::replay("upstream_head", fuzz::upstream_head_one), 0u); }

}  // namespace
