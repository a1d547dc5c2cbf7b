#pragma once
// The header rules of a member's answer, as the backend stage and the cache's background
// refreshes both apply them.

#include "config/snapshot.h"
#include "http/headers.h"

namespace proxy {

// The global, vhost and route response rules in that order; the administration Set-Cookie is
// removed unless `keep_admin_cookies`.
void apply_response_rules(http::Headers& headers, const config::Snapshot& snapshot,
                          const config::CompiledFrontend* vhost, const config::CompiledRoute* route,
                          bool keep_admin_cookies);

}  // namespace proxy
