#pragma once
// The one answer to an unexpected failure of an administration operation.

#include <string_view>

#include "base/error.h"
#include "admin/api_error.h"

namespace admin {

// Logs "admin operation failed" (target zel_gate::auth, error level, field `error`) and returns
// 503 "auth.unavailable"; the error text never reaches the client.
ApiError internal(const base::Error& error);
ApiError internal(std::string_view error);

}  // namespace admin
