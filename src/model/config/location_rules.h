#pragma once
// Rules on the contents of one location that the vhost compilation applies: its path rewrite
// and its local response. (Its prefix goes through `normalize_prefix`, config/path_prefix.h.)

#include <optional>

#include "base/error.h"
#include "model/vhost/location.h"
#include "model/vhost/route.h"

namespace config {

// The rewrite's value (at most 2,048 bytes, no control character) and whether its mode fits the
// location: a prefix rewrite needs a prefix or exact location, and `replace_prefix` a value
// that is itself a valid prefix; a regex rewrite needs a compiled expression (`has_regex`).
base::Status validate_route_rewrite(const ::vhost::PathRoute& route, bool has_regex);

// None is valid; otherwise a status of 200..599, a body of at most 65,536 bytes and a content
// type of 1..256 bytes that is a valid header value.
base::Status validate_location_response(const std::optional<::vhost::LocationResponse>& response);

}  // namespace config
