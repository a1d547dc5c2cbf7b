// The administrator's view preferences: the live-log columns and the theme.

#include <set>

#include "admin/handlers.h"
#include "admin/responses.h"
#include "admin/internal.h"
#include "base/logging.h"
#include "json/write.h"

namespace admin {

// The list is both the default selection of AdminPreferences and the set validation accepts, so a
// column added here changes both. The static lives until program exit, which keeps the returned
// reference valid.
const std::vector<std::string>& live_log_column_names() {
    static const std::vector<std::string> names = {"time",      "request",   "host",          "source_ip", "vhost",
                                                   "backend",   "status",    "duration",      "cache",     "outcome",
                                                   "transport", "websocket", "upstream_error"};
    return names;
}

std::optional<ApiError> validate_admin_preferences(const AdminPreferences& preferences) {
    const auto& columns = preferences.live_log_columns;
    const auto& names = live_log_column_names();
    // A list longer than the known names must contain a repeat or an unknown name, so it is
    // refused before the loop.
    if (columns.empty() || columns.size() > names.size())
        return ApiError{"at least one live-log column must be visible", 422};
    std::set<std::string_view> seen;
    for (const auto& column : columns) {
        const bool known = std::find(names.begin(), names.end(), column) != names.end();
        // insert reports false for a column already seen, so duplicates are refused together with
        // unknown names.
        if (!known || !seen.insert(column).second) return ApiError{"invalid live-log column preference", 422};
    }
    if (preferences.theme != "dark" && preferences.theme != "light")
        return ApiError{"invalid administration theme preference", 422};
    return std::nullopt;
}

// The app pointer is held by value so that it survives each suspension; request is a reference and
// must outlive the coroutine.
asio::awaitable<http::Response> preferences(std::shared_ptr<runtime::App> app, http::Request& request) {
    const auto* current = request.extensions.get<db::Session>();
    if (!current) co_return reject(401, "auth.required");
    auto stored = co_await app->store.load_admin_preferences(current->username);
    if (!stored) co_return admin::internal(stored.error()).into_response();
    AdminPreferences answer;
    if (stored->has_value()) {
        auto read = json::parse<AdminPreferences>(**stored, json::Input::bytes);
        // Stored text is validated again on reading. If it does not parse or fits no longer,
        // answer keeps its defaults and the request still succeeds; the stored document is left as
        // it is.
        if (read && !validate_admin_preferences(*read)) {
            answer = std::move(*read);
        } else {
            base::logging::get("zel_gate::admin")
                ->warn("invalid admin view preferences ignored user={}", current->username);
        }
    }
    co_return json_answer(json::to_compact(answer));
}

asio::awaitable<http::Response> update_preferences(std::shared_ptr<runtime::App> app, http::Request& request) {
    auto body = co_await read_json<AdminPreferences>(request);
    if (!body) co_return body.error().auth_answer();
    const auto* current = request.extensions.get<db::Session>();
    if (!current) co_return reject(401, "auth.required");
    if (auto invalid = validate_admin_preferences(*body)) co_return std::move(*invalid).into_response();
    // The record is serialized again rather than keeping the client's bytes, so the stored text
    // and the answer are the same string.
    std::string document = json::to_compact(*body);
    auto saved = co_await app->store.save_admin_preferences(current->username, document);
    if (!saved) co_return admin::internal(saved.error()).into_response();
    // A save that ran without error but returned false is answered as a failed login, not as an
    // internal error.
    if (!*saved) co_return ApiError{"auth.invalid_credentials", 401}.into_response();
    co_return json_answer(std::move(document));
}

}  // namespace admin
