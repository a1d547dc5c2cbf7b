/*
 * Decides whether an administration request may reach its handler, then finishes the response.
 * guard settles the client's scheme and authority, refuses foreign origins, finds a certificate
 * credential or stored session, and checks writes for forgery before it calls inner. The order
 * matters, because the origin checks compare against the scheme and authority settled first. The
 * handler receives the session, AdminOrigin and transport through request.extensions.
 */
#include "admin/guard.h"

#include <array>

#include "admin/origin.h"
#include "admin/responses.h"
#include "base/saturating.h"
#include "auth/cookie.h"
#include "admin/internal.h"
#include "auth/secrets.h"
#include "http/target.h"
#include "server/extensions.h"

namespace admin {

namespace {

// Matched exactly: /tls is a panel page, /tls/ is not. A path listed here is open to GET and HEAD
// without a session, though guard still looks for one.
constexpr std::array<std::string_view, 14> kPanelPaths = {
    "/",          "/overview",  "/vhosts",       "/docker-vhosts", "/redirects",
    "/404-hosts", "/streams",   "/acl-profiles", "/configuration", "/tls",
    "/cache",     "/transform", "/logging",      "/settings"};

// Open like the panel pages, but guard does no session lookup for them, so they cost no store
// query.
constexpr std::array<std::string_view, 6> kOpenFiles = {
    "/healthz",        "/favicon.svg", "/assets/login.js", "/assets/style.css", "/assets/login-langs.json",
    "/api/auth/status"};

bool key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool token_char(char c) { return key_char(c) || c == '.' || c == '~'; }

// Defined by exclusion, so an unfamiliar method counts as a write and has to pass the write
// checks.
bool is_write(const http::Method& method) {
    return !(method == http::MethodKind::get || method == http::MethodKind::head ||
             method == http::MethodKind::options);
}

// Takes and returns the response by value so that early refusals can be wrapped in a single
// co_return.
http::Response secured(http::Response response) {
    secure(response);
    return response;
}

}  // namespace

bool panel_document_path(std::string_view path) {
    for (auto p : kPanelPaths) {
        if (p == path) return true;
    }
    return false;
}

// OPTIONS is neither a write nor open, so it needs a session on each path.
bool anonymous_allowed(const http::Method& method, std::string_view path) {
    if (method == http::MethodKind::get || method == http::MethodKind::head) {
        if (panel_document_path(path)) return true;
        for (auto p : kOpenFiles) {
            if (p == path) return true;
        }
        return false;
    }
    if (method == http::MethodKind::post) return path == "/api/auth/setup" || path == "/api/auth/login";
    return false;
}

// An empty path is treated as the panel root. The asterisk form stands in neither open list and so
// needs a session.
std::string_view request_path(std::string_view target) {
    const http::TargetParts parts = http::parse_target(target);
    if (parts.form == http::TargetForm::asterisk) return "*";
    if (parts.path.empty()) return "/";
    return parts.path;
}

// With neither header the state keeps its default, and the caller falls back to the cookie
// session. From the first header on, the state is malformed until the last check has passed, so
// each early return reports a bad credential.
CertificateCredential certificate_api_credentials(const http::Headers& headers) {
    CertificateCredential out;
    const bool has_authorization = headers.contains(http::Token::authorization);
    const bool has_key = headers.contains("x-zelgate-certificate-key");
    if (!has_authorization && !has_key) return out;
    out.state = CertificateCredential::State::malformed;
    if (!has_authorization || !has_key) return out;
    const auto authorization = single_header(headers, http::Token::authorization);
    // The limits include the 7 characters of "Bearer ": 39 - 7 = 32 and 135 - 7 = 128, so the
    // token itself has 32 to 128 characters.
    if (!authorization || !authorization->starts_with("Bearer ") || authorization->size() < 39 ||
        authorization->size() > 135)
        return out;
    const std::string_view token = authorization->substr(7);
    for (char c : token) {
        if (!token_char(c)) return out;
    }
    const auto key = single_header(headers, "x-zelgate-certificate-key");
    if (!key || key->size() < 3 || key->size() > 64) return out;
    for (char c : *key) {
        if (!key_char(c)) return out;
    }
    out.state = CertificateCredential::State::present;
    out.key_id = std::string(*key);
    out.token = std::string(token);
    return out;
}

bool csrf_matches(const db::Session* session, const http::Headers& headers) {
    if (!session) return false;
    const auto presented = single_header(headers, "x-csrf-token");
    if (!presented) return false;
    return auth::constant_time_equal(*presented, session->csrf_token);
}

asio::awaitable<http::Response> guard(std::shared_ptr<runtime::App> app, http::Request& request, Inner inner) {
    // 1. Connection facts.
    const auto* transport = request.extensions.get<server::Transport>();
    const server::Transport used = transport ? *transport : server::Transport{};
    const bool tls = used.is_tls();
    std::optional<net::SocketAddress> peer;
    if (const auto* p = request.extensions.get<server::PeerAddr>()) peer = p->address;
    const auto snapshot = app->load();
    // Gives the reference something lasting to bind to when no snapshot is loaded.
    static const forwarding::Compiled kNoForwarding{};
    const forwarding::Compiled& forwarding = snapshot ? snapshot->forwarding : kNoForwarding;
    const net::SocketAddress listener = app->administration.listen.value_or(net::SocketAddress{});
    const auto& allowed = app->administration.allowed_hosts;

    // 2.-4. Authority and scheme.
    const auto authority = admin_request_authority(request, tls);
    if (!authority) co_return secured(reject(403, "auth.invalid_host"));
    const auto scheme = external_admin_scheme(forwarding, request.headers, peer, tls);
    if (!scheme) co_return secured(reject(403, "auth.invalid_origin"));
    // This is the scheme as the client sees it, which can differ from tls when a proxy stands in
    // front. Later checks and the cookie use this one.
    const bool https = *scheme == "https";
    const auto effective =
        external_admin_authority(forwarding, listener, allowed, request.headers, peer, *authority, https);
    if (!effective) co_return secured(reject(403, "auth.invalid_host"));

    // 5.-6. Browser context.
    const std::size_t origins = request.headers.count(http::Token::origin);
    // Repeated Origin headers are ambiguous and refused. A missing one passes here, but the write
    // checks below demand it.
    if (origins > 1) co_return secured(reject(403, "auth.invalid_origin"));
    if (origins == 1) {
        const auto origin = single_header(request.headers, http::Token::origin);
        if (!origin || !admin_origin_matches(*origin, *scheme, *effective))
            co_return secured(reject(403, "auth.invalid_origin"));
    }
    if (const auto site = request.headers.get("sec-fetch-site"); site && *site == "cross-site")
        co_return secured(reject(403, "auth.invalid_origin"));

    // 7.-8.
    const std::string path(request_path(request.target));
    const bool open = anonymous_allowed(request.method, path);
    const bool write = is_write(request.method);
    const auto token = auth::cookie_secret(request.headers);

    // 9. The certificate-API credential on its two routes.
    std::optional<db::Session> session;
    bool synthetic = false;
    if (request.method == http::MethodKind::post &&
        (path == "/api/certificates/deploy" || path == "/api/certificates/reload")) {
        auto credential = certificate_api_credentials(request.headers);
        // A malformed credential ends the request; it does not fall back to a session cookie that
        // may also be present.
        if (credential.state == CertificateCredential::State::malformed)
            co_return secured(reject(401, "certificate_api.invalid_token"));
        if (credential.state == CertificateCredential::State::present) {
            // A loopback peer that forwards the scheme is a local proxy: the client behind it is
            // held to HTTPS too, or its token would have crossed the network in clear.
            const bool forwarded = request.headers.contains("x-forwarded-proto");
            if (peer && !https && (!loopback_peer(peer->ip) || forwarded))
                co_return secured(reject(403, "certificate_api.https_required"));
            std::string token_hash = auth::secret_hash(credential.token);
            auto verified = co_await app->store.verify_certificate_api_credential(credential.key_id, token_hash);
            if (!verified) co_return secured(std::move(admin::internal(verified.error())).into_response());
            if (!*verified) co_return secured(reject(401, "certificate_api.invalid_token"));
            const std::int64_t now = auth::now();
            // Built in memory for this request and carrying the token's hash, not the token.
            // saturating_add keeps the 60-second expiry from overflowing.
            session = db::Session{std::move(token_hash), "", "certificate-api:" + credential.key_id,
                                  base::saturating_add(now, 60), 0};
            synthetic = true;
        }
    }

    // 10.-11. The session.
    const std::int64_t lifetime =
        static_cast<std::int64_t>(snapshot && snapshot->config ? snapshot->config->administration.session_days : 30) *
        86400;
    bool stored_session = false;
    // Panel pages are open yet still looked up, because the index handler picks the panel or the
    // sign-in page by whether a session is present.
    if (!synthetic && token && (!open || panel_document_path(path))) {
        auto found = co_await app->store.session_at_with_browser_lifetime(*token, auth::now(), lifetime);
        if (!found) co_return secured(std::move(admin::internal(found.error())).into_response());
        if (found->has_value()) {
            session = std::move(**found);
            stored_session = true;
        }
    }

    // 12.
    if (!open && !session) co_return secured(unauthorized(request.method, path));

    // 13. Write checks.
    if (write && !synthetic) {
        // Unlike the earlier check, a missing Origin is refused here.
        const auto origin = single_header(request.headers, http::Token::origin);
        if (!origin || !admin_origin_matches(*origin, *scheme, *effective)) co_return secured(reject(403, "auth.csrf"));
        // An HTML form cannot set a custom header, so a form on another site cannot produce this
        // marker.
        const auto marker = single_header(request.headers, "x-zelgate-request");
        if (!marker || *marker != "1") co_return secured(reject(403, "auth.csrf"));
        // Setup and login are open writes with no session to compare a CSRF token against; the
        // origin and marker checks still cover them.
        if (!open && !csrf_matches(session ? &*session : nullptr, request.headers))
            co_return secured(reject(403, "auth.csrf"));
    }

    // 14.-15.
    std::optional<db::Session> kept;
    if (session) {
        // Copied before the move, since the expiry is needed after inner has run.
        kept = *session;
        request.extensions.insert(std::move(*session));
    } else {
        // Clears any session already attached, so handlers see only one established by the checks
        // above.
        request.extensions.remove<db::Session>();
    }
    request.extensions.insert(AdminOrigin{https});
    request.extensions.insert(used);
    http::Response response = co_await inner(request);

    // 16.-18.
    secure(response);
    // These routes are left alone: appending the old token here could restore the cookie that
    // logout has just ended.
    const bool sets_own_cookie =
        path == "/api/auth/logout" || path == "/api/auth/logout-all" || path == "/api/auth/password";
    if (!sets_own_cookie && token && stored_session && kept) {
        // Measured after the handler, so its running time counts. With 600 seconds left the cookie
        // gets 600; at zero or below none is sent.
        const std::int64_t remaining = kept->expires_at - auth::now();
        if (remaining > 0)
            response.headers.append(http::Token::set_cookie, auth::session_cookie(*token, https, remaining));
    }
    // Applied after secure so that this policy is the one that stands, and only to 2xx answers;
    // errors and redirects keep the general headers.
    if ((path == "/docs" || path == "/docs/") && response.status >= 200 && response.status <= 299)
        response.headers.set("content-security-policy", kDocumentationPolicy);
    co_return response;
}

}  // namespace admin
