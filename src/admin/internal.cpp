/*
 * Turns an unexpected failure into one log line and a fixed 503, flattening a base::Error into
 * text first.
 */
#include "admin/internal.h"

#include "base/logging.h"

namespace admin {

ApiError internal(std::string_view error) {
    base::logging::get("zel_gate::auth")->error("admin operation failed error={}", error);
    return ApiError{"auth.unavailable", 503};
}

ApiError internal(const base::Error& error) { return internal(error.joined()); }

}  // namespace admin
