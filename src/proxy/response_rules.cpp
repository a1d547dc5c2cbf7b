/*
 * Applies the configured header rules to a response in place, from the widest scope to the
 * narrowest.
 */
#include "proxy/response_rules.h"

#include "auth/admin_cookie.h"
#include "model/headers/rules.h"

namespace proxy {

void apply_response_rules(http::Headers& headers, const config::Snapshot& snapshot,
                          const config::CompiledFrontend* vhost, const config::CompiledRoute* route,
                          bool keep_admin_cookies) {
    ::headers::apply(headers, snapshot.headers.response);
    if (vhost != nullptr) ::headers::apply(headers, vhost->headers.response);
    if (route != nullptr) ::headers::apply(headers, route->headers.response);
    // Comes after the rules so that it also sees Set-Cookie headers they may have added.
    if (!keep_admin_cookies) auth::strip_admin_set_cookie(headers);
}

}  // namespace proxy
