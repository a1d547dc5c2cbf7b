#pragma once
// The HTTP(S) URLs of the forward-authentication gate: the verification URL and the login URL.

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "url/url.h"

namespace tinyauth {

inline constexpr std::size_t kMaxUrlBytes = 2048;

// Serialised by the WHATWG rules: scheme and host in lower case, a default port left out, dot
// segments removed and an empty path written as "/".
using Url = url::Url;

// 1..2048 bytes, an absolute URL with the scheme http or https and a host, without user name,
// password or fragment.
base::Result<Url> http_url(std::string_view text);

}  // namespace tinyauth
