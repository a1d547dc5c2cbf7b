// Setup, session status, login, logout and password change.

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "admin/credentials.h"
#include "admin/guard.h"
#include "admin/handlers.h"
#include "admin/responses.h"
#include "auth/cookie.h"
#include "admin/internal.h"
#include "auth/password.h"
#include "server/extensions.h"

namespace admin {

namespace {

// Without a PeerAddr extension the caller passes nullopt on, so the credential service has to cope
// with an unknown client.
std::optional<net::IpAddress> client_of(const http::Request& request) {
    if (const auto* peer = request.extensions.get<server::PeerAddr>()) return peer->address.ip;
    return std::nullopt;
}

// A request that carries no AdminOrigin counts as plain HTTP.
bool https_of(const http::Request& request) {
    const auto* origin = request.extensions.get<AdminOrigin>();
    return origin && origin->https;
}

// Without a loaded configuration the lifetime is 30 days, 30 * 86400 = 2592000 seconds. The cast
// comes before the multiplication because 65535 days, the most the type holds, is 5662224000
// seconds and would not fit 32 bits.
std::int64_t browser_lifetime(const runtime::App& app) {
    const auto snapshot = app.load();
    const std::uint16_t days = snapshot && snapshot->config ? snapshot->config->administration.session_days : 30;
    return static_cast<std::int64_t>(days) * 86400;
}

// The pointer is borrowed from the app and may be null; the handlers that use it answer
// no_credentials() in that case.
AdminAuth* credentials(const runtime::App& app) { return app.components.admin_auth.get(); }

http::Response no_credentials() { return ApiError{"auth.unavailable", 503}.into_response(); }

}  // namespace

// Shared by session and login, so both answer with the same members. The idle timeout and the
// session lifetime are one value here: a session of 30 days reports 2592000 for both.
std::string session_payload(const db::Session& session, std::int64_t lifetime) {
    boost::json::object object;
    object["csrf_token"] = session.csrf_token;
    object["expires_at"] = session.expires_at;
    object["idle_timeout_seconds"] = lifetime;
    object["session_lifetime_seconds"] = lifetime;
    object["username"] = session.username;
    return boost::json::serialize(object);
}

// The record is an optional inside an expected: a failed query is an internal error, while a query
// that finds no administrator is the normal state before setup.
asio::awaitable<http::Response> auth_status(std::shared_ptr<runtime::App> app, http::Request&) {
    auto record = co_await app->store.admin_record();
    if (!record) co_return admin::internal(record.error()).into_response();
    co_return json_answer(record->has_value() ? R"({"setup_required":false})" : R"({"setup_required":true})");
}

asio::awaitable<http::Response> setup(std::shared_ptr<runtime::App> app, http::Request& request) {
    auto body = co_await read_json<Setup>(request);
    if (!body) co_return body.error().auth_answer();
    auto* auth = credentials(*app);
    if (!auth) co_return no_credentials();
    // Asked before the database and the token are touched, so a refused client costs neither a
    // query nor a comparison.
    if (auto allowed = co_await auth->attempt(client_of(request)); !allowed)
        co_return std::move(allowed.error()).into_response();
    auto record = co_await app->store.admin_record();
    if (!record) co_return admin::internal(record.error()).into_response();
    // An early answer that spares the password hashing. It does not settle a race between two
    // setups; the result of initialize_admin does.
    if (record->has_value()) co_return ApiError{"auth.already_initialized", 409}.into_response();
    if (!auth->setup_token_matches(body->token)) {
        // failed() is reached through Credentials, not AdminAuth, so another implementation of
        // AdminAuth gets no report of the wrong token.
        if (auto* service = dynamic_cast<Credentials*>(auth)) service->failed(client_of(request));
        auto audited = co_await app->store.audit("anonymous", "setup.denied", "invalid setup capability");
        if (!audited) co_return admin::internal(audited.error()).into_response();
        co_return ApiError{"auth.invalid_setup_token", 403}.into_response();
    }
    // The name is checked before the password is hashed, so a bad name is refused without that
    // work.
    auto name = auth::username(body->username);
    if (!name) co_return ApiError{"auth.invalid_username", 422}.into_response();
    auto hashed = co_await auth->hash(std::move(body->password));
    if (!hashed) co_return std::move(hashed.error()).into_response();
    auto created = co_await app->store.initialize_admin(*name, std::move(*hashed), "browser setup");
    if (!created) co_return admin::internal(created.error()).into_response();
    // Another setup may have finished while this one was hashing. False means an administrator
    // already exists, and the answer is the same 409 as above.
    if (!*created) co_return ApiError{"auth.already_initialized", 409}.into_response();
    // Runs only once the administrator is stored; a setup refused earlier leaves the files in
    // place for another try.
    co_await auth->remove_bootstrap_files();
    co_return json_answer(R"({"initialized":true})");
}

// The session is taken from the request's extensions, where it must have been put before this
// handler runs; nothing is looked up here.
asio::awaitable<http::Response> session(std::shared_ptr<runtime::App> app, http::Request& request) {
    const auto* current = request.extensions.get<db::Session>();
    if (!current) co_return reject(401, "auth.required");
    co_return json_answer(session_payload(*current, browser_lifetime(*app)));
}

asio::awaitable<http::Response> login(std::shared_ptr<runtime::App> app, http::Request& request) {
    auto body = co_await read_json<Login>(request);
    if (!body) co_return body.error().auth_answer();
    auto* auth = credentials(*app);
    if (!auth) co_return no_credentials();
    auto presented = auth::cookie_secret(request.headers);
    // Read once, before the await, so that the stored session, the cookie and the JSON answer
    // agree even if the configuration is replaced during the login.
    const std::int64_t lifetime = browser_lifetime(*app);
    auto created = co_await auth->login(std::move(body->username), std::move(body->password), std::move(presented),
                                        lifetime, client_of(request));
    if (!created) co_return std::move(created.error()).into_response();
    const std::string cookie = auth::session_cookie(created->token, https_of(request), lifetime);
    // Checked before the header is appended: a cookie with unusable characters becomes an internal
    // error instead of a malformed header.
    if (!http::is_valid_header_value(cookie) || !visible_ascii(cookie))
        co_return admin::internal("session cookie is not a valid header value").into_response();
    // Rebuilt from the login result for session_payload. It takes the token's hash; the token
    // itself leaves in the cookie alone.
    const db::Session made{created->token_hash, created->csrf_token, created->username, created->expires_at,
                           created->generation};
    http::Response response = json_answer(session_payload(made, lifetime));
    response.headers.append(http::Token::set_cookie, cookie, true);
    co_return response;
}

asio::awaitable<http::Response> logout(std::shared_ptr<runtime::App> app, http::Request& request) {
    const auto* current = request.extensions.get<db::Session>();
    if (!current) co_return reject(401, "auth.required");
    // The session is ended in the store first. If that fails the answer is an internal error and
    // not logged_out, so the browser is not told of a logout that did not happen.
    auto ended = co_await app->store.end_session(current->token_hash, current->username);
    if (!ended) co_return admin::internal(ended.error()).into_response();
    co_return logged_out(https_of(request));
}

// Differs from logout in passing only the username: the revocation is not tied to the session that
// asked, which is why the answer is logged_out here too.
asio::awaitable<http::Response> logout_all(std::shared_ptr<runtime::App> app, http::Request& request) {
    const auto* current = request.extensions.get<db::Session>();
    if (!current) co_return reject(401, "auth.required");
    auto revoked = co_await app->store.revoke_all_sessions(current->username);
    if (!revoked) co_return admin::internal(revoked.error()).into_response();
    co_return logged_out(https_of(request));
}

asio::awaitable<http::Response> password(std::shared_ptr<runtime::App> app, http::Request& request) {
    auto body = co_await read_json<PasswordChange>(request);
    // Uses the plain-text style, so JSON of the wrong shape is a 422 here, where setup and login
    // answer 400.
    if (!body) co_return body.error().plain_answer();
    const auto* current = request.extensions.get<db::Session>();
    if (!current) co_return reject(401, "auth.required");
    auto* auth = credentials(*app);
    if (!auth) co_return no_credentials();
    auto changed = co_await auth->change_password(*current, std::move(body->current_password),
                                                  std::move(body->new_password), client_of(request));
    if (!changed) co_return std::move(changed.error()).into_response();
    // A changed password ends in the logout answer, so the browser has to log in again with the
    // new one.
    co_return logged_out(https_of(request));
}

// Reads neither the store nor the configuration, so it shows that requests are being served and
// says nothing about the database.
asio::awaitable<http::Response> healthz(std::shared_ptr<runtime::App>, http::Request&) {
    co_return json_answer(R"({"status":"ok"})");
}

asio::awaitable<http::Response> not_found(std::shared_ptr<runtime::App>, http::Request&) {
    co_return reject(404, "not_found");
}

}  // namespace admin
