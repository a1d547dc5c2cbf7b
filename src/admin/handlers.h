/*
 * Declares the coroutine endpoints of the administration service, with a few helpers beside them.
 * The endpoints share one signature, so each fits the Handler function pointer and can be held in
 * a route table. An asio awaitable starts only when it is awaited and the request is taken by
 * reference, so the caller must keep the request alive until the response is produced. The app
 * pointer is taken by value, which lets the coroutine frame own the app across every suspension.
 * Failures such as a refused body, a busy hasher or a failing store come back as ordinary
 * responses with their own status.
 */
#pragma once
// The handlers of the administration router. Each takes the shared state and the request; the
// guard has put the session (when there is one), AdminOrigin and the body limit into the
// request's extensions.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "admin/records.h"
#include "db/records.h"
#include "http/message.h"
#include "admin/api_error.h"
#include "runtime/app.h"

namespace admin {

namespace asio = boost::asio;

using Handler = asio::awaitable<http::Response> (*)(std::shared_ptr<runtime::App>, http::Request&);

// {"csrf_token", "expires_at", "idle_timeout_seconds", "session_lifetime_seconds", "username"}.
std::string session_payload(const db::Session& session, std::int64_t lifetime);

// Fails with 422 and the first problem: the column count, an unknown or repeated column, the theme.
std::optional<ApiError> validate_admin_preferences(const AdminPreferences& preferences);

asio::awaitable<http::Response> auth_status(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> setup(std::shared_ptr<runtime::App> app, http::Request& request);
// A local variable named `session` hides this function inside a handler, as happens in
// kill_tunnel; qualify the name there if the function is meant.
asio::awaitable<http::Response> session(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> login(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> logout(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> logout_all(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> password(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> preferences(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> update_preferences(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> healthz(std::shared_ptr<runtime::App> app, http::Request& request);
// Builds the whole payload inline through status_payload, without suspending.
asio::awaitable<http::Response> status(std::shared_ptr<runtime::App> app, http::Request& request);
// The pools and the desired frontends come from one loaded snapshot, while the active frontends
// come from the list the app holds from startup, so the two lists are free to differ.
asio::awaitable<http::Response> backends(std::shared_ptr<runtime::App> app, http::Request& request);
// Figures come from the app's running metrics and settings from the loaded snapshot. A vhost whose
// settings do not resolve is still listed, with null in their place.
asio::awaitable<http::Response> transform_status(std::shared_ptr<runtime::App> app, http::Request& request);
// With no tunnel open the answer is still an object, {"tunnels":[]}.
asio::awaitable<http::Response> tunnels(std::shared_ptr<runtime::App> app, http::Request& request);
// Refuses in a fixed order: 401 without a session, 400 for a bad id, then a bad body, a bad
// reason, and 404 for an unknown tunnel. A 503 comes from the audit write after the kill, so it
// does not mean that the tunnel survived.
asio::awaitable<http::Response> kill_tunnel(std::shared_ptr<runtime::App> app, http::Request& request);
// Keeps the rows in the order the store returns them; a failed read gives 503 and no partial list.
asio::awaitable<http::Response> audit(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> cache_status(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> cache_bans(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> cache_cold_cleanup_job(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> cache_purge(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> cache_invalidate(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> cache_cold_cleanup(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> cache_ban_delete(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> current_config(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> update(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> update_section(std::shared_ptr<runtime::App> app, http::Request& request);
// Parsing the query and checking the filter's values are separate refusals, and both come before
// any log entry is read.
asio::awaitable<http::Response> logs(std::shared_ptr<runtime::App> app, http::Request& request);
// Suspends while the blocking pool renders, unlike status and backends, which build their answers
// inline.
asio::awaitable<http::Response> metrics(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> live_logs_stream(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> events(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> docker_status(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> docker_refresh(std::shared_ptr<runtime::App> app, http::Request& request);
// Computes only: the hash goes back in the answer beside the username, and the handler stores
// neither. A 429 means that no hashing permit was free at that moment.
asio::awaitable<http::Response> basic_hash(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> acme_status(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> acme_issue(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> acme_renew(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> certificate_inventory(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> certificate_upload(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> certificate_deploy(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> certificate_reload(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> certificate_api_status(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> certificate_api_rotate(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> certificate_api_revoke(std::shared_ptr<runtime::App> app, http::Request& request);

// 400 "auth.password_policy" for a Basic-auth password outside 12..128 bytes or holding a
// control character (U+0000..U+001F, U+007F..U+009F).
std::optional<ApiError> basic_password_policy(std::string_view password);

asio::awaitable<http::Response> not_found(std::shared_ptr<runtime::App> app, http::Request& request);

namespace public_ {
// The panel document with a session, the sign-in document without.
asio::awaitable<http::Response> index(std::shared_ptr<runtime::App> app, http::Request& request);
}  // namespace public_

namespace documentation {
// Has the same name and signature as public_::index; only the namespace tells them apart, so
// qualify it where both are visible.
asio::awaitable<http::Response> index(std::shared_ptr<runtime::App> app, http::Request& request);
asio::awaitable<http::Response> schema(std::shared_ptr<runtime::App> app, http::Request& request);
// The OpenAPI document served: the embedded one with the program's version, keys sorted.
const std::string& openapi_text();
}  // namespace documentation

}  // namespace admin
