// The seed corpus of the forwarding headers' fuzz target replayed as regression cases.
#include <gtest/gtest.h>

#include "replay.h"

namespace fuzz {
int forwarding_one(const std::uint8_t* bytes, std::size_t size);
}  // namespace fuzz

namespace {

TEST(FuzzCorpus, Forwarding) { EXPECT_GT(fuzz::replay("forwarding", fuzz::forwarding_one), 0u); }

}  // namespace
