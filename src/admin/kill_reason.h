#pragma once
// The close reason given with a tunnel kill, as the audit row records it and the answer returns.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "admin/api_error.h"

namespace admin {

inline constexpr std::string_view kDefaultKillReason = "administrator request";
inline constexpr std::size_t kMaxKillReasonBytes = 256;

// The reason trimmed of Unicode white space at both ends; absent, null or blank means
// "administrator request". Over 256 bytes, or holding a control character anywhere (a line feed
// inside the text included), is 422 "invalid tunnel close reason".
std::expected<std::string, ApiError> kill_reason(const std::optional<std::string>& given);

}  // namespace admin
