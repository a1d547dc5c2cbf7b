/*
 * Trims the optional close reason, fills in the default and only then checks the limits.
 */
#include "admin/kill_reason.h"

#include "base/utf8.h"

namespace admin {

std::expected<std::string, ApiError> kill_reason(const std::optional<std::string>& given) {
    std::string_view reason = given ? base::trim_unicode_whitespace(*given) : std::string_view{};
    if (reason.empty()) reason = kDefaultKillReason;
    // Size counts bytes after trimming: 256 pass, 257 are refused.
    if (reason.size() > kMaxKillReasonBytes || base::holds_control_character(reason)) {
        return std::unexpected(ApiError{"invalid tunnel close reason", 422});
    }
    return std::string(reason);
}

}  // namespace admin
