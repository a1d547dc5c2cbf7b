#pragma once
// The error of administration operations: an HTTP status and a message, answered as the JSON
// object {"error": message}; and how the API answers each kind of update error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/update_error.h"
#include "http/message.h"

namespace admin {

struct ApiError {
    // A dotted code ("auth.unavailable"), a sentence, or a failure's message chain joined by ": ".
    std::string message;
    std::uint16_t status = 500;

    // Compact JSON body {"error": message}, content type "application/json"; 429 adds
    // "retry-after: 60".
    http::Response into_response() &&;
};

struct UpdateErrorAnswer {
    config::UpdateErrorKind kind;
    std::uint16_t status = 0;
};

// The status of each kind of update error, one row per kind in declaration order.
inline constexpr std::array kUpdateErrorAnswers = {
    UpdateErrorAnswer{config::UpdateErrorKind::busy, 429},
    UpdateErrorAnswer{config::UpdateErrorKind::conflict, 409},
    UpdateErrorAnswer{config::UpdateErrorKind::invalid, 422},
    UpdateErrorAnswer{config::UpdateErrorKind::out_of_range, 400},
    UpdateErrorAnswer{config::UpdateErrorKind::failed, 500},
    UpdateErrorAnswer{config::UpdateErrorKind::shutting_down, 503},
};

namespace detail {
constexpr bool one_row_per_update_error_kind() {
    if (kUpdateErrorAnswers.size() != config::kUpdateErrorKinds) return false;
    for (std::size_t i = 0; i < kUpdateErrorAnswers.size(); ++i) {
        if (static_cast<std::size_t>(kUpdateErrorAnswers[i].kind) != i) return false;
    }
    return true;
}
}  // namespace detail
static_assert(detail::one_row_per_update_error_kind(), "kUpdateErrorAnswers lists every kind once, in order");

constexpr std::uint16_t status_of(config::UpdateErrorKind kind) {
    return kUpdateErrorAnswers[static_cast<std::size_t>(kind)].status;
}

// The answer of an update error: its kind's status and its message.
inline ApiError api_error(config::UpdateError error) {
    return ApiError{std::move(error.message), status_of(error.kind)};
}

}  // namespace admin
