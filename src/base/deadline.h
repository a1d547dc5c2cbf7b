#pragma once
// Durations and deadlines that saturate instead of overflowing. Option values are unbounded
// 64-bit seconds, so `now + d` can wrap; here the largest representable value stands for "no
// limit" instead.

#include <chrono>
#include <cstdint>

namespace base {

using SteadyClock = std::chrono::steady_clock;

// `seconds` whole seconds, clamped at the largest steady-clock duration.
SteadyClock::duration saturating_seconds(std::uint64_t seconds);

// a + b for non-negative durations, clamped at the largest steady-clock duration.
SteadyClock::duration saturating_add(SteadyClock::duration a, SteadyClock::duration b);

// The steady clock as of the kernel's last tick: never ahead of SteadyClock::now(), for a
// fraction of an exact reading's cost. It lags by up to a tick, a little more when a tick comes
// late; coarse_lag() is twice the tick. For deadlines refreshed at a high rate and checked far
// more coarsely anyway: add the lag, and such a deadline falls no earlier than an exact one.
SteadyClock::time_point coarse_now();
SteadyClock::duration coarse_lag();

// now + d, clamped at the clock's largest time point (a negative d counts as zero).
SteadyClock::time_point deadline_after(SteadyClock::duration d, SteadyClock::time_point now = SteadyClock::now());

}  // namespace base
