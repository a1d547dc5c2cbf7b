// The seed corpora of the cookie and trailer fuzz targets replayed as regression cases.
#include <gtest/gtest.h>

#include "replay.h"

namespace fuzz {
int cookie_one(const std::uint8_t* bytes, std::size_t size);
int trailers_one(const std::uint8_t* bytes, std::size_t size);
}  // namespace fuzz

namespace {

TEST(FuzzCorpus, Cookie) { EXPECT_GT(fuzz::replay("cookie", fuzz::cookie_one), 0u); }

TEST(FuzzCorpus, Trailers) { EXPECT_GT(fuzz::replay("trailers", fuzz::trailers_one), 0u); }

}  // namespace
