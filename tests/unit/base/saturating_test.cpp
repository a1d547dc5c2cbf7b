// Integer sums that clamp at the ends of their type.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/saturating.h"

namespace {

TEST(SaturatingAdd, UnsignedClampsAtTheLargestValue) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t a, b, sum;
    };
    // max - 1 plus 1 lands exactly on the limit, while max - 1 plus 2 would wrap round to 0 and is
    // held at max.
    for (const Case c : {Case{0, 0, 0}, Case{2, 3, 5}, Case{max - 1, 1, max}, Case{max - 1, 2, max},
                         Case{max, max, max}, Case{1, max, max}}) {
        EXPECT_EQ(base::saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    }
}

TEST(SaturatingAdd, SignedClampsAtBothEnds) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        std::int64_t a, b, sum;
    };
    // max - 60 plus 60 reaches the limit exactly, and max - 59 plus 60 would pass it by one.
    // Operands of opposite sign cannot overflow, so max plus min is a plain -1.
    for (const Case c : {Case{1'700'000'000, 60, 1'700'000'060}, Case{max - 60, 60, max}, Case{max - 59, 60, max},
                         Case{max, max, max}, Case{-5, 3, -2}, Case{5, -7, -2}, Case{min + 1, -1, min},
                         Case{min + 1, -2, min}, Case{min, min, min}, Case{max, min, -1}}) {
        EXPECT_EQ(base::saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    }
    // Evaluated at compile time, where a signed overflow is an error, so the limit must be
    // detected without overflowing first.
    static_assert(base::saturating_add<std::int32_t>(std::numeric_limits<std::int32_t>::max(), 1) ==
                  std::numeric_limits<std::int32_t>::max());
}

}  // namespace
