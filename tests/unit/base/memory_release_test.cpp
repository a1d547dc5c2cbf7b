/*
 * Drives base::MemoryRelease through connection histories and checks when it frees memory. opened
 * and closed move a live count, and check runs the release callback and returns true once the
 * count is at most half its peak and has fallen by at least kMinDrop.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/memory_release.h"

namespace {

using base::MemoryRelease;

// One step of a connection history: open or close `count` connections, then check.
struct Step {
    std::int64_t open = 0;
    std::int64_t close = 0;
    // What check must return after this step; the counts are changed before it, opens first.
    bool releases = false;
};

struct History {
    std::string name;
    std::vector<Step> steps;
};

TEST(MemoryRelease, ReleasesOnceTheLiveCountHasFallenToHalfItsPeakAndFarEnough) {
    const std::int64_t drop = MemoryRelease::kMinDrop;
    // With 1000 opened and 600 closed, 400 remain, at most half of 1000, so it releases. With 4 *
    // drop opened and drop + 1 closed, 3 * drop - 1 remain, above 2 * drop, so the large fall is
    // not enough.
    const std::vector<History> histories = {
        {"a drop below the minimum keeps the memory", {{1000, drop - 1, false}}},
        {"a drop to half the peak and by the minimum releases", {{1000, 600, true}}},
        {"a large drop that keeps more than half does not", {{4 * drop, drop + 1, false}}},
        {"all connections closed", {{drop, drop, true}}},
        {"a release is not repeated without a new peak", {{1000, 600, true}, {0, 0, false}, {0, 400, false}}},
        {"a new burst after a release releases again", {{1000, 600, true}, {2000, 0, false}, {0, 2000, true}}},
    };
    for (const auto& history : histories) {
        SCOPED_TRACE(history.name);
        int released = 0;
        MemoryRelease memory([&] { ++released; });
        int expected = 0;
        for (const Step& step : history.steps) {
            for (std::int64_t i = 0; i < step.open; ++i) memory.opened();
            for (std::int64_t i = 0; i < step.close; ++i) memory.closed();
            EXPECT_EQ(memory.check(), step.releases);
            expected += step.releases ? 1 : 0;
            EXPECT_EQ(released, expected);
        }
    }
}

TEST(MemoryRelease, SteadyChurnNeverReleases) {
    int released = 0;
    MemoryRelease memory([&] { ++released; });
    for (int i = 0; i < 100; ++i) memory.opened();
    // Ten thousand connections come and go while about a hundred stay open.
    for (int round = 0; round < 10'000; ++round) {
        // The live count swings between 100 and 101, so it stays far above half its peak.
        memory.opened();
        memory.closed();
        if (round % 100 == 0) memory.check();
    }
    EXPECT_EQ(released, 0);
    EXPECT_EQ(memory.live(), 100);
}

TEST(MemoryRelease, TheDefaultReleaseRuns) {
    // No callback is given, so the built-in release runs; the test sees just the return value.
    MemoryRelease memory;
    for (std::int64_t i = 0; i < MemoryRelease::kMinDrop; ++i) memory.opened();
    for (std::int64_t i = 0; i < MemoryRelease::kMinDrop; ++i) memory.closed();
    EXPECT_TRUE(memory.check());
}

}  // namespace
