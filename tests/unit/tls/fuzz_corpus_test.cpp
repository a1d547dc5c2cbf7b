// The seed corpora of the PEM reader and DER walker fuzz targets replayed as regression cases.
#include <gtest/gtest.h>

#include "replay.h"

namespace fuzz {
int pem_one(const std::uint8_t* bytes, std::size_t size);
int der_one(const std::uint8_t* bytes, std::size_t size);
}  // namespace fuzz

namespace {

TEST(FuzzCorpus, Pem) { EXPECT_GT(fuzz::replay("pem", fuzz::pem_one), 0u); }

TEST(FuzzCorpus, Der) { EXPECT_GT(fuzz::replay("der", fuzz::der_one), 0u); }

}  // namespace
