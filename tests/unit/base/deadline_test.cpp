// Saturating durations and deadlines.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "base/deadline.h"

namespace {

using base::SteadyClock;
using D = SteadyClock::duration;
using std::chrono::seconds;

TEST(Deadline, SecondsSaturateAtTheLargestDuration) {
    constexpr auto max_seconds = std::chrono::duration_cast<seconds>(D::max()).count();
    struct Case {
        std::uint64_t in;
        D out;
    };
    const Case cases[] = {
        {0, D::zero()},
        {10, seconds(10)},
        {static_cast<std::uint64_t>(max_seconds) - 1, seconds(max_seconds - 1)},
        {static_cast<std::uint64_t>(max_seconds), D::max()},
        {std::numeric_limits<std::uint64_t>::max(), D::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(base::saturating_seconds(c.in), c.out) << c.in;
}

TEST(Deadline, SumsAndDeadlinesClampInsteadOfWrapping) {
    EXPECT_EQ(base::saturating_add(seconds(10), seconds(1)), seconds(11));
    EXPECT_EQ(base::saturating_add(D::max(), seconds(1)), D::max());
    EXPECT_EQ(base::saturating_add(D::max() - seconds(1), seconds(1)), D::max());

    const auto now = SteadyClock::now();
    EXPECT_EQ(base::deadline_after(seconds(5), now), now + seconds(5));
    EXPECT_EQ(base::deadline_after(D::max(), now), SteadyClock::time_point::max());
    EXPECT_EQ(base::deadline_after(base::saturating_seconds(std::numeric_limits<std::uint64_t>::max()), now),
              SteadyClock::time_point::max());
    EXPECT_EQ(base::deadline_after(-seconds(3), now), now);
}

// The coarse reading is the steady clock's own time (another clock or a wrong conversion would
// be off by far more than a second) and never ahead of an exact reading taken after it, across
// many kernel ticks.
TEST(Deadline, TheCoarseClockIsTheSteadyClockNeverAheadOfIt) {
    EXPECT_GT(base::coarse_lag(), D::zero());
    for (int i = 0; i < 200'000; ++i) {
        const auto before = SteadyClock::now();
        const auto coarse = base::coarse_now();
        const auto after = SteadyClock::now();
        ASSERT_LE(coarse, after) << i;
        ASSERT_GE(coarse + seconds(1), before) << i;
    }
}

}  // namespace
