#pragma once
// The former names of the shared URL parser (url/url.h), kept for the callers that still use them.

#include <string_view>

#include "url/url.h"

namespace redirect {

using Url = url::Url;

inline base::Result<Url> parse_url(std::string_view text) { return url::parse(text); }

}  // namespace redirect
