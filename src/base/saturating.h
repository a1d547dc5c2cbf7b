#pragma once
// Integer sums that clamp instead of wrapping: counters that only grow, and Unix times plus an
// interval that may come from configuration.

#include <concepts>
#include <limits>
#include <type_traits>

namespace base {

// a + b, clamped at the largest value of T when it would overflow and at the smallest when it
// would underflow (a signed T with a negative b). T is a's type; b converts to it.
template <std::integral T>
constexpr T saturating_add(T a, std::type_identity_t<T> b) noexcept {
    T sum{};
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    if constexpr (std::is_signed_v<T>) {
        if (b < 0) return std::numeric_limits<T>::min();
    }
    return std::numeric_limits<T>::max();
}

}  // namespace base
