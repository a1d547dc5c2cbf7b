#include "base/deadline.h"

#include <limits>

namespace base {

SteadyClock::duration saturating_seconds(std::uint64_t seconds) {
    using D = SteadyClock::duration;
    constexpr auto max_seconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(D::max()).count());
    if (seconds >= max_seconds) return D::max();
    return std::chrono::duration_cast<D>(std::chrono::seconds(static_cast<std::int64_t>(seconds)));
}

SteadyClock::duration saturating_add(SteadyClock::duration a, SteadyClock::duration b) {
    using D = SteadyClock::duration;
    if (a < D::zero()) a = D::zero();
    if (b < D::zero()) b = D::zero();
    if (a > D::max() - b) return D::max();
    return a + b;
}

SteadyClock::time_point deadline_after(SteadyClock::duration d, SteadyClock::time_point now) {
    using T = SteadyClock::time_point;
    if (d <= SteadyClock::duration::zero()) return now;
    if (now.time_since_epoch() > T::max().time_since_epoch() - d) return T::max();
    return now + d;
}

}  // namespace base
