#pragma once
// The one form of a location's path prefix.

#include <string>

#include "base/error.h"

namespace config {

// Checks a location prefix ("/" and at most 512 bytes, no "?", "#", blank, control byte or DEL),
// drops trailing "/" from anything longer than "/" and replaces it with its routing form. On
// failure the prefix may be left partly changed.
base::Status normalize_prefix(std::string& prefix);

}  // namespace config
