#pragma once
// Canonical host names. A configured name, a certificate name and the host of a request are
// brought into one form so that they meet as equal strings: lower-case ASCII labels without a
// trailing dot, or the canonical text of an IP address.

#include <string>
#include <string_view>

#include "base/error.h"

namespace config {

// One concrete DNS name (no wildcard, no port): drops one trailing dot, lower-cases ASCII
// letters and checks the length (1..253) and every label (1..63 letters, digits or "-", not
// beginning or ending with "-").
base::Result<std::string> normalize_host(std::string_view name);

// A concrete name or a wildcard "*." followed by a DNS suffix of at least two labels; blanks
// around the text are ignored.
base::Result<std::string> normalize_host_pattern(std::string_view name);

// The canonical host of a request from its Host header (or URI authority): the port is checked
// and dropped, IP addresses come back in canonical text (IPv6 without brackets).
base::Result<std::string> request_host(std::string_view value);

}  // namespace config
