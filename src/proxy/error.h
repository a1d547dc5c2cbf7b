#pragma once
// Locally generated error responses: the one builder of every refusal and failure the proxy
// answers itself.

#include <cstdint>

#include "http/message.h"
#include "proxy/reason.h"

namespace proxy {

// The answer for `reason` (its row in ZG_PROXY_REASONS). Status 401, 403, 404, 429, 503 or 504:
// the built-in HTML page of that status (the text is not sent) with "text/html; charset=utf-8"
// and "x-content-type-options: nosniff"; any other status: the text itself as
// "text/plain; charset=utf-8". Always "cache-control: no-store"; "retry-after: 1" where the row
// asks for it. (Steps answer through Flow::refuse, which notes the reason and the origin.)
http::Response error(Reason reason);

// Whether proxy::error answers `status` with a built-in page.
bool has_builtin_page(std::uint16_t status);

}  // namespace proxy
