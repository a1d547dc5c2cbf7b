#pragma once
// The administration session cookie never reaches a backend nor is set by one. Every operation
// changes the map in place and never fails; the name is compared byte for byte.

#include <string>
#include <vector>

#include "http/headers.h"

namespace auth {

// Rebuilds the Cookie headers into one without the session cookie (pieces without "=" and
// non-textual values are dropped too) and returns the removed "name=value" pieces in order.
std::vector<std::string> strip_admin_cookie(http::Headers& headers);

// Puts pairs taken by strip_admin_cookie back, after the textual Cookie values there are now, as
// one Cookie header. Nothing changes for an empty list.
void restore_admin_cookie(http::Headers& headers, const std::vector<std::string>& pairs);

// Removes every Set-Cookie value that is not textual, has no "=" or would set the session
// cookie; the others keep their order, bytes and sensitivity.
void strip_admin_set_cookie(http::Headers& headers);

}  // namespace auth
