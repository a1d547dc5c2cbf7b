// The seed corpus of the decoder fuzz target (and what fuzzing added to it) replayed as
// regression cases: every input goes through the target's checks, which abort on a finding.
#include <gtest/gtest.h>

#include "replay.h"

namespace fuzz {
int decode_one(const std::uint8_t* bytes, std::size_t size);
}  // namespace fuzz

namespace {

TEST(FuzzCorpus, Decode) { EXPECT_GT(fuzz::replay("decode", fuzz::decode_one), 0u); }

}  // namespace
