/*
 * Does steady-clock arithmetic that stops at the largest value, testing for overflow before each
 * sum or conversion, and reads the kernel's coarse clock with a matching allowance for its lag.
 */
#include "base/deadline.h"

#include <limits>

#include <time.h>

namespace base {

SteadyClock::duration saturating_seconds(std::uint64_t seconds) {
    using D = SteadyClock::duration;
    constexpr auto max_seconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(D::max()).count());
    // Compared while still unsigned, so huge values never reach the signed cast.
    if (seconds >= max_seconds) return D::max();
    return std::chrono::duration_cast<D>(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

SteadyClock::duration saturating_add(SteadyClock::duration a, SteadyClock::duration b) {
    using D = SteadyClock::duration;
    if (a < D::zero()) a = D::zero();
    if (b < D::zero()) b = D::zero();
    // With b at least zero, max - b cannot overflow, whereas a + b could.
    if (a > D::max() - b) return D::max();
    return a + b;
}

namespace {

SteadyClock::duration to_duration(const timespec& t) {
    return std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(t.tv_sec) +
                                                             std::chrono::nanoseconds(t.tv_nsec));
}

}  // namespace

// The standard library's steady clock reads CLOCK_MONOTONIC; the coarse reading is the same
// clock at tick resolution.
SteadyClock::time_point coarse_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return SteadyClock::time_point(to_duration(t));
}

SteadyClock::duration coarse_lag() {
    static const SteadyClock::duration lag = [] {
        timespec t{};
        if (clock_getres(CLOCK_MONOTONIC_COARSE, &t) != 0) return SteadyClock::duration(std::chrono::milliseconds(10));
        // A 4 ms tick, for example, gives a lag of 8 ms; the static keeps the first answer for
        // later calls.
        return 2 * to_duration(t);
    }();
    return lag;
}

SteadyClock::time_point deadline_after(SteadyClock::duration d, SteadyClock::time_point now) {
    using T = SteadyClock::time_point;
    if (d <= SteadyClock::duration::zero()) return now;
    // d is positive here, so the subtraction stays in range; a d of duration::max() with a
    // later-than-epoch `now` gives T::max().
    if (now.time_since_epoch() > T::max().time_since_epoch() - d) return T::max();
    return now + d;
}

}  // namespace base
