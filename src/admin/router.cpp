/*
 * Answers administration requests and counts what comes back. A request enters
 * AdminRouter::handle, choose looks up its route in the shared table, and guard is awaited with a
 * closure that calls dispatch for the actual answer: a file, a handler's result, a 405 or a 404.
 * The table is built on first use and then only read, so Route pointers can travel through the
 * coroutines without being owned. Routing is decided ahead of the guard, but even a 404 or 405
 * becomes a response only within the closure handed to it.
 */
#include "admin/router.h"

#include <chrono>

#include "admin/body.h"
#include "admin/guard.h"
#include "admin/responses.h"

namespace admin {

namespace {

namespace asio = boost::asio;
using http::MethodKind;
namespace files = embedded;

// Order matters in this table. choose takes the first entry that fits, so a literal path must
// stand ahead of a "{...}" pattern that would also match it. Entries sharing a path must list GET
// first, because the Allow text puts HEAD in second place. Each entry sets either a handler or a
// file, which dispatch relies on.
std::vector<Route> build_routes() {
    std::vector<Route> table = {
        {MethodKind::get, "/api/auth/status", &auth_status, nullptr, kAuthBodyLimit},
        {MethodKind::post, "/api/auth/setup", &setup, nullptr, kAuthBodyLimit},
        {MethodKind::post, "/api/auth/login", &login, nullptr, kAuthBodyLimit},
        {MethodKind::get, "/api/auth/session", &session, nullptr, kAuthBodyLimit},
        {MethodKind::post, "/api/auth/logout", &logout, nullptr, kAuthBodyLimit},
        {MethodKind::post, "/api/auth/logout-all", &logout_all, nullptr, kAuthBodyLimit},
        {MethodKind::post, "/api/auth/password", &password, nullptr, kAuthBodyLimit},
    };
    // One handler answers all the panel's page paths, so opening or reloading a page by its own
    // address does not end in 404. A new page needs its path here. The views point at string
    // literals and so outlive the loop.
    for (std::string_view path :
         {"/", "/overview", "/vhosts", "/docker-vhosts", "/redirects", "/404-hosts", "/streams", "/acl-profiles",
          "/configuration", "/tls", "/cache", "/transform", "/logging", "/settings"}) {
        table.push_back({MethodKind::get, path, &public_::index});
    }
    // Trailing fields left out take the defaults of Route: no file, and limit 0, which dispatch
    // turns into kDefaultBodyLimit.
    const std::vector<Route> rest = {
        {MethodKind::get, "/assets/login.js", nullptr, &files::kLoginScript},
        {MethodKind::get, "/assets/login-langs.json", nullptr, &files::kLoginLanguages},
        {MethodKind::get, "/docs", &documentation::index},
        {MethodKind::get, "/docs/", &documentation::index},
        {MethodKind::get, "/docs/openapi.json", &documentation::schema},
        {MethodKind::get, "/docs/init.js", nullptr, &files::kDocumentationScript},
        {MethodKind::get, "/docs/style.css", nullptr, &files::kDocumentationStyle},
        {MethodKind::get, "/docs/swagger-ui-bundle.js", nullptr, &files::kViewerScript},
        {MethodKind::get, "/docs/swagger-ui.css", nullptr, &files::kViewerStyle},
        {MethodKind::get, "/docs/licenses.txt", nullptr, &files::kViewerLicenses},
        {MethodKind::get, "/assets/langs.json", nullptr, &files::kLanguages},
        {MethodKind::get, "/assets/style.css", nullptr, &files::kStyle},
        {MethodKind::get, "/favicon.svg", nullptr, &files::kFavicon},
        {MethodKind::get, "/healthz", &healthz},
        {MethodKind::get, "/api/preferences", &preferences},
        {MethodKind::put, "/api/preferences", &update_preferences},
        {MethodKind::get, "/api/status", &status},
        {MethodKind::get, "/api/backends", &backends},
        {MethodKind::get, "/api/transform", &transform_status},
        {MethodKind::get, "/api/tunnels", &tunnels},
        {MethodKind::post, "/api/tunnels/{id}/kill", &kill_tunnel, nullptr, kKillTunnelBodyLimit},
        {MethodKind::get, "/api/audit", &audit},
        {MethodKind::get, "/api/cache", &cache_status},
        {MethodKind::get, "/api/cache/bans", &cache_bans},
        {MethodKind::delete_, "/api/cache/bans/{id}", &cache_ban_delete},
        {MethodKind::post, "/api/cache/purge", &cache_purge},
        {MethodKind::post, "/api/cache/invalidate", &cache_invalidate, nullptr, kCacheInvalidateBodyLimit},
        {MethodKind::post, "/api/cache/cold/cleanup", &cache_cold_cleanup, nullptr, kColdCleanupBodyLimit},
        {MethodKind::get, "/api/cache/cold/cleanup/{id}", &cache_cold_cleanup_job},
        {MethodKind::get, "/api/logs", &logs},
        {MethodKind::get, "/api/events", &events},
        {MethodKind::get, "/api/live-logs", &live_logs_stream},
        {MethodKind::get, "/metrics", &metrics},
        {MethodKind::get, "/api/metrics", &metrics},
        {MethodKind::get, "/api/config", &current_config},
        {MethodKind::put, "/api/config", &update},
        {MethodKind::put, "/api/config/{section}", &update_section},
        {MethodKind::get, "/api/docker", &docker_status},
        {MethodKind::post, "/api/docker/refresh", &docker_refresh},
        {MethodKind::post, "/api/basic-auth/hash", &basic_hash, nullptr, kBasicHashBodyLimit},
        {MethodKind::get, "/api/certificates", &certificate_inventory},
        {MethodKind::get, "/api/acme", &acme_status},
        {MethodKind::post, "/api/acme/issue", &acme_issue, nullptr, kAcmeIssueBodyLimit},
        {MethodKind::post, "/api/acme/renew", &acme_renew, nullptr, kAcmeRenewBodyLimit},
        {MethodKind::post, "/api/certificates/upload", &certificate_upload, nullptr, kCertificatePairBodyLimit},
        {MethodKind::post, "/api/certificates/deploy", &certificate_deploy, nullptr, kCertificatePairBodyLimit},
        {MethodKind::post, "/api/certificates/reload", &certificate_reload, nullptr, kCertificateSmallBodyLimit},
        {MethodKind::get, "/api/certificate-api", &certificate_api_status, nullptr, kCertificateSmallBodyLimit},
        {MethodKind::put, "/api/certificate-api", &certificate_api_rotate, nullptr, kCertificateSmallBodyLimit},
        {MethodKind::delete_, "/api/certificate-api", &certificate_api_revoke, nullptr, kCertificateSmallBodyLimit},
    };
    table.insert(table.end(), rest.begin(), rest.end());
    // The table keeps a view of each script's path and the address of its file, so the elements
    // behind panel_scripts() must live as long as the table does.
    for (const embedded::Script& script : files::panel_scripts()) {
        table.push_back({MethodKind::get, script.path, nullptr, &script.file});
    }
    return table;
}

http::Response file_answer(const embedded::File& file) {
    http::Response response;
    response.headers.set(http::Token::content_type, file.content_type);
    response.body = http::Body::from_static(file.bytes);
    return response;
}

// What routing chose for a request.
struct Choice {
    // Null when no entry fits both path and method; `allow` then tells a 405 (not empty) from a
    // 404 (empty).
    const Route* route = nullptr;
    std::string allow;  // a path served under other methods: the methods, for 405
};

// Scans in table order and stops at the first entry that fits path and method. Entries that fit
// only the path leave their method name behind for the 405. The result points into `table`, which
// must therefore outlive it.
Choice choose(const std::vector<Route>& table, const http::Method& method, std::string_view path) {
    Choice choice;
    bool get = false;
    std::vector<std::string_view> methods;
    for (const Route& route : table) {
        if (!path_matches(route.path, path)) continue;
        // HEAD is accepted by a GET entry, so the table needs no HEAD rows.
        if (method == route.method || (route.method == MethodKind::get && method == MethodKind::head)) {
            choice.route = &route;
            return choice;
        }
        const std::string_view name = http::Method(route.method).name();
        if (std::find(methods.begin(), methods.end(), name) == methods.end()) methods.push_back(name);
        get = get || route.method == MethodKind::get;
    }
    // `get` is set only after a name was collected, so begin() + 1 is valid. A POST to
    // /api/certificate-api collects GET, PUT and DELETE, and the text becomes "GET, HEAD, PUT,
    // DELETE".
    if (get) methods.insert(methods.begin() + 1, "HEAD");
    for (auto name : methods) {
        if (!choice.allow.empty()) choice.allow += ", ";
        choice.allow += name;
    }
    return choice;
}

// Produces the answer for a choice already made. `app` and `allow` are taken by value so that the
// coroutine frame owns them; `request` is a reference and must stay alive until the coroutine
// ends.
asio::awaitable<http::Response> dispatch(std::shared_ptr<runtime::App> app, const Route* route, std::string allow,
                                         http::Request& request) {
    // The limit has to be in the request's extensions before a handler runs. It is set on every
    // path, so not_found also runs with one, the default.
    request.extensions.insert(BodyLimit{route && route->limit ? route->limit : kDefaultBodyLimit});
    if (route) {
        if (route->file) co_return file_answer(*route->file);
        co_return co_await route->handler(std::move(app), request);
    }
    if (!allow.empty()) {
        http::Response response;
        response.status = 405;
        response.headers.set(http::Token::allow, allow);
        co_return response;
    }
    co_return co_await not_found(std::move(app), request);
}

// Holds only shared pointers, and handling a request changes neither of them; what varies per
// request lives in the coroutine frame.
class AdminRouter final : public server::Handler {
public:
    AdminRouter(std::shared_ptr<runtime::App> app, std::shared_ptr<metrics::Metrics> counters)
        : app_(std::move(app)), counters_(std::move(counters)) {}

    asio::awaitable<http::Response> handle(http::Request& request) override {
        return observe(app_, counters_, request);
    }

private:
    // Static, with its own copies of the pointers, so a suspended request does not depend on the
    // AdminRouter object still existing.
    static asio::awaitable<http::Response> observe(std::shared_ptr<runtime::App> app,
                                                   std::shared_ptr<metrics::Metrics> counters, http::Request& request) {
        if (counters) counters->admin_requests.fetch_add(1, std::memory_order_relaxed);
        const auto start = std::chrono::steady_clock::now();
        // The lookup is inside the measured time, and `choice` owns its Allow text, while its
        // route belongs to the static table.
        const Choice choice = choose(routes(), request.method, request_path(request.target));
        // A plain lambda, not a coroutine: it passes copies of its captures to dispatch, whose
        // frame keeps them even if the lambda is destroyed before the answer is ready.
        Inner inner = [app, route = choice.route, allow = choice.allow](http::Request& r) {
            return dispatch(app, route, allow, r);
        };
        http::Response response = co_await guard(app, request, std::move(inner));
        // Runs for whatever response the guard returns, including one given without calling
        // `inner`. The time ends when the response object is ready, so sending it is not part of
        // it. Sum and count are kept apart, so that a reader can divide them for a mean.
        if (counters) {
            const auto micros =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
            counters->admin_responses[metrics::status_class(response.status)].fetch_add(1, std::memory_order_relaxed);
            counters->admin_header_count.fetch_add(1, std::memory_order_relaxed);
            counters->admin_header_micros.fetch_add(static_cast<std::uint64_t>(micros.count()),
                                                    std::memory_order_relaxed);
        }
        co_return response;
    }

    std::shared_ptr<runtime::App> app_;
    std::shared_ptr<metrics::Metrics> counters_;
};

}  // namespace

// The function-local static is initialised once, even when several threads make the first call
// together, and its elements never move afterwards.
const std::vector<Route>& routes() {
    static const std::vector<Route> table = build_routes();
    return table;
}

// Consumes both views from the front. For "/api/tunnels/{id}/kill" and "/api/tunnels/7/kill" the
// common prefix goes character by character, "{id}" then takes "7", and "/kill" is compared on
// both sides. The name between the braces is not looked at, and each "{" in a pattern needs its
// "}".
bool path_matches(std::string_view pattern, std::string_view path) {
    while (!pattern.empty() && !path.empty()) {
        if (pattern.starts_with("{")) {
            const auto close = pattern.find('}');
            const auto segment_end = path.find('/');
            const std::string_view segment = path.substr(0, segment_end);
            // A placeholder needs at least one character, so "/api/tunnels//kill" does not match.
            if (segment.empty()) return false;
            pattern.remove_prefix(close + 1);
            path.remove_prefix(segment.size());
            continue;
        }
        if (pattern.front() != path.front()) return false;
        pattern.remove_prefix(1);
        path.remove_prefix(1);
    }
    // Both must be used up: a trailing slash on the request, or a placeholder with nothing left to
    // take, is a mismatch.
    return pattern.empty() && path.empty();
}

server::Router router(std::shared_ptr<runtime::App> app, std::shared_ptr<metrics::Metrics> counters) {
    return std::make_shared<AdminRouter>(std::move(app), std::move(counters));
}

}  // namespace admin
