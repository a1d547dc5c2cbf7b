#pragma once
// The audit details of the cache operations, kept apart from the handlers so that their exact
// texts can be checked on their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cache/cleanup.h"
#include "cache/invalidation.h"

namespace admin {

// "operation=Purge; selector=Exact; vhost=all; host=any; value=\"/a\"": the request as received,
// its value quoted (backslash escapes, \u{..} for unprintable characters).
std::string invalidation_detail(const cache::InvalidationRequest& request);

// "unused_for_seconds=None; oldest=Some(100); hits_zero=false".
std::string cleanup_detail(const cache::ColdCleanupRequest& request);

// A path's last segment as an unsigned 64-bit decimal (a leading "+" accepted).
std::optional<std::uint64_t> trailing_id(std::string_view path, std::string_view prefix);

}  // namespace admin
