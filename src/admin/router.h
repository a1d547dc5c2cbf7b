#pragma once
// The administration router: one route table (method, exact path with "{id}" and "{section}"
// segments, handler or embedded file, body limit), the JSON 404 fallback, 405 with `allow` for
// a path served under other methods, and HEAD answered by GET routes. Every request passes the
// request observation (the administration counters), then the guard, then its body limit, then
// its handler.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "admin/embedded.h"
#include "admin/handlers.h"
#include "http/method.h"
#include "metrics/metrics.h"
#include "runtime/app.h"
#include "server/handler.h"

namespace admin {

// The limit of the authentication routes.
inline constexpr std::size_t kAuthBodyLimit = 4096;
inline constexpr std::size_t kBasicHashBodyLimit = 4096;
inline constexpr std::size_t kKillTunnelBodyLimit = 4096;
inline constexpr std::size_t kCacheInvalidateBodyLimit = 16384;
inline constexpr std::size_t kColdCleanupBodyLimit = 4096;
inline constexpr std::size_t kCertificatePairBodyLimit = 307200;
inline constexpr std::size_t kCertificateSmallBodyLimit = 4096;
inline constexpr std::size_t kAcmeIssueBodyLimit = 16384;
inline constexpr std::size_t kAcmeRenewBodyLimit = 4096;

struct Route {
    http::MethodKind method = http::MethodKind::get;
    std::string_view path;
    Handler handler = nullptr;               // or
    const embedded::File* file = nullptr;    // a file answered 200
    std::size_t limit = 0;                   // 0: the default limit
};

// The mounted routes, in table order.
const std::vector<Route>& routes();

// Whether a route path ("/api/cache/bans/{id}") matches a request path.
bool path_matches(std::string_view pattern, std::string_view path);

// The router of the administration listener; `counters` (optional) receives the administration
// counters.
server::Router router(std::shared_ptr<runtime::App> app, std::shared_ptr<metrics::Metrics> counters);

// The router of cleartext connections to a TLS administration listener: 308 to the same host
// over HTTPS, 400 "auth.invalid_host" for an unusable Host header. No layer, no counting.
server::Router https_redirect_router();

}  // namespace admin
