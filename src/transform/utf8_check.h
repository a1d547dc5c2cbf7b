#pragma once
// The UTF-8 check every minifier runs first, with the decoder's description of the first fault.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace transform::detail {

// nullopt for well-formed UTF-8 (RFC 3629); otherwise where and how it is broken.
std::optional<std::string> utf8_fault(std::string_view bytes);

// The error "<what> is not UTF-8" caused by the fault, or success.
base::Status require_utf8(std::string_view bytes, const char* what);

}  // namespace transform::detail
