#pragma once
// What a member's exchanges come to, declared once as lists.
//
// `Outcome`: the class of one reported exchange, X(name, counted): "ok" or one of the failure
// classes, and whether `BackendState` counts the class.
//
// `Failure`: the kind of a reported failure, X(name, outcome, counted): the class it falls in
// and whether `BackendState` counts the kind itself too. `other` stands for any other kind.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace balance {

// clang-format off
#define ZG_BALANCE_OUTCOMES(X)                                                            \
    X(ok,            false)                                                               \
    X(http_5xx,      true)                                                                \
    X(slow_response, true)                                                                \
    X(connect_error, true)                                                                \
    X(timeout,       true)                                                                \
    X(io_error,      true)

#define ZG_BALANCE_FAILURES(X)                                                            \
    X(connect,                 connect_error, false)                                      \
    X(dns,                     connect_error, true)                                       \
    X(tls,                     connect_error, true)                                       \
    X(timeout,                 timeout,       false)                                      \
    X(read_timeout,            timeout,       true)                                       \
    X(send_timeout,            timeout,       true)                                       \
    X(body_timeout,            timeout,       false)                                      \
    X(response_header_timeout, timeout,       true)                                       \
    X(io_error,                io_error,      false)                                      \
    X(read_error,              io_error,      false)                                      \
    X(send_error,              io_error,      false)                                      \
    X(http_5xx,                io_error,      false)                                      \
    X(active_health,           io_error,      false)                                      \
    X(other,                   io_error,      false)
// clang-format on

#define ZG_BALANCE_ENUMERATOR_(name, ...) name,
enum class Outcome : std::uint8_t { ZG_BALANCE_OUTCOMES(ZG_BALANCE_ENUMERATOR_) };
enum class Failure : std::uint8_t { ZG_BALANCE_FAILURES(ZG_BALANCE_ENUMERATOR_) };
#undef ZG_BALANCE_ENUMERATOR_

#define ZG_BALANCE_ONE_(...) +1
inline constexpr std::size_t kOutcomes = 0 ZG_BALANCE_OUTCOMES(ZG_BALANCE_ONE_);
inline constexpr std::size_t kFailures = 0 ZG_BALANCE_FAILURES(ZG_BALANCE_ONE_);
#undef ZG_BALANCE_ONE_

constexpr std::size_t index(Outcome outcome) { return static_cast<std::size_t>(outcome); }
constexpr std::size_t index(Failure failure) { return static_cast<std::size_t>(failure); }

// The lower-case text the views and the log show ("connect_error", "response_header_timeout").
constexpr std::string_view name(Outcome outcome) {
#define ZG_BALANCE_NAME_(name, ...) std::string_view(#name),
    constexpr std::array<std::string_view, kOutcomes> kNames = {ZG_BALANCE_OUTCOMES(ZG_BALANCE_NAME_)};
    return kNames[index(outcome)];
}
constexpr std::string_view name(Failure failure) {
    constexpr std::array<std::string_view, kFailures> kNames = {ZG_BALANCE_FAILURES(ZG_BALANCE_NAME_)};
#undef ZG_BALANCE_NAME_
    return kNames[index(failure)];
}

// The class a failure kind falls in.
constexpr Outcome outcome_of(Failure failure) {
#define ZG_BALANCE_CLASS_(name, outcome, counted) Outcome::outcome,
    constexpr std::array<Outcome, kFailures> kClasses = {ZG_BALANCE_FAILURES(ZG_BALANCE_CLASS_)};
#undef ZG_BALANCE_CLASS_
    return kClasses[index(failure)];
}

// Whether the class, or the kind, has a counter of its own.
constexpr bool counted(Outcome outcome) {
#define ZG_BALANCE_COUNTED_(name, counted) counted,
    constexpr std::array<bool, kOutcomes> kCounted = {ZG_BALANCE_OUTCOMES(ZG_BALANCE_COUNTED_)};
#undef ZG_BALANCE_COUNTED_
    return kCounted[index(outcome)];
}
constexpr bool counted(Failure failure) {
#define ZG_BALANCE_COUNTED_(name, outcome, counted) counted,
    constexpr std::array<bool, kFailures> kCounted = {ZG_BALANCE_FAILURES(ZG_BALANCE_COUNTED_)};
#undef ZG_BALANCE_COUNTED_
    return kCounted[index(failure)];
}

}  // namespace balance
