// The seed corpus of the URL parser's fuzz target replayed as regression cases.
#include <gtest/gtest.h>

#include "replay.h"

namespace fuzz {
int url_one(const std::uint8_t* bytes, std::size_t size);
}  // namespace fuzz

namespace {

TEST(FuzzCorpus, Url) { EXPECT_GT(fuzz::replay("url", fuzz::url_one), 0u); }

}  // namespace
