#pragma once
// The routing path: the one canonical form of a request path on which every path decision is
// taken (location selection, redirect rules, rewrites, cache rules). Configured paths are put
// through the same operation so that both sides compare byte for byte.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace acl {

inline constexpr std::size_t kMaxRoutingPathBytes = 8192;

// Percent-decodes `raw` (the request path as received, without the query) and collapses runs of
// slashes. Refuses anything a backend could read differently: raw or encoded control bytes,
// DEL, "#", ";", "?", "\", encoded "/" and "%", malformed escapes, invalid UTF-8 and the
// segments "." and "..".
base::Result<std::string> routing_path(std::string_view raw);

// Checks a path that is already decoded (the result of a location rewrite); changes nothing.
base::Status validate_decoded_routing_path(std::string_view path);

}  // namespace acl
