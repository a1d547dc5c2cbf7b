#pragma once
// Locally generated error responses: the one builder of every refusal and failure the proxy
// answers itself.

#include <cstdint>
#include <string_view>

#include "http/message.h"

namespace proxy {

// status 401, 403, 404, 429, 503 or 504: the built-in HTML page of that status (the text is not
// sent) with "text/html; charset=utf-8" and "x-content-type-options: nosniff"; any other status:
// the text itself as "text/plain; charset=utf-8". Always "cache-control: no-store" and the
// marker LocalGeneratedResponse. `text` is a constant ("ZelGate: <reason>\n") and must outlive
// the response.
http::Response error(std::uint16_t status, std::string_view text);

// Whether proxy::error answers `status` with a built-in page.
bool has_builtin_page(std::uint16_t status);

}  // namespace proxy
