// The read side the panel polls (status, frontends, transformation figures, tunnels, audit) and
// the Basic-auth hash calculator.

#include <charconv>
#include <optional>

#include "admin/body.h"
#include "admin/config_handlers.h"
#include "admin/guard.h"
#include "admin/handlers.h"
#include "admin/internal.h"
#include "admin/kill_reason.h"
#include "admin/pools.h"
#include "admin/responses.h"
#include "admin/status.h"
#include "auth/password.h"
#include "base/utf8.h"
#include "json/value.h"
#include "http/header_names.h"
#include "json/write.h"
#include "model/basic_auth/settings.h"
#include "prometheus/render.h"
#include "proxy/websocket/tunnels.h"
#include "transform/metrics.h"

namespace admin {

namespace {

std::string compact(const boost::json::value& value) { return json::to_compact(value); }

}  // namespace

asio::awaitable<http::Response> status(std::shared_ptr<runtime::App> app, http::Request&) {
    co_return json_answer(compact(status_payload(*app)));
}

asio::awaitable<http::Response> metrics(std::shared_ptr<runtime::App> app, http::Request&) {
    // Rendered on the blocking pool: a large document would stall the worker's other connections.
    auto render = [app] { return prometheus::response(*app); };
    // The job captures its own shared_ptr, so the app stays alive until rendering ends, even if
    // this coroutine is destroyed first.
    co_return co_await app->blocking().run(std::move(render));
}

asio::awaitable<http::Response> backends(std::shared_ptr<runtime::App> app, http::Request&) {
    // Loaded once and held to the end, so that the sockets and the pools describe the same
    // configuration.
    const auto snapshot = app->load();
    json::ValueWriter w;
    w.begin_object();
    w.key("active_frontends");
    w.write(app->startup_listeners);
    w.key("desired_frontends");
    w.write(snapshot->frontend_sockets);
    w.key("pools");
    write_pool_views(w, *snapshot);
    w.end_object();
    co_return json_answer(compact(w.take()));
}

asio::awaitable<http::Response> transform_status(std::shared_ptr<runtime::App> app, http::Request&) {
    const auto snapshot = app->load();
    // A reference into what `snapshot` holds; `snapshot` must stay in scope for as long as
    // `document` is used.
    const config::Config& document = *snapshot->config;
    json::ValueWriter w;
    w.begin_object();
    w.key("metrics");
    w.write(boost::json::value(transform::to_json(app->transform_metrics->view())));
    w.key("settings");
    w.write(document.transform);
    w.key("vhosts");
    w.begin_array();
    for (const auto& vhost : document.vhosts) {
        w.begin_object();
        w.key("hosts");
        w.write(vhost.frontend.hosts);
        w.key("id");
        w.string(vhost.id);
        w.key("settings");
        // The document-wide settings are passed in so that the vhost's own can be resolved against
        // them. An empty result is written as null, which keeps the vhost's id and hosts in the
        // list.
        if (auto resolved = vhost.transform.resolve(document.transform)) {
            w.write(*resolved);
        } else {
            w.null();
        }
        w.end_object();
    }
    w.end_array();
    w.end_object();
    co_return json_answer(compact(w.take()));
}

namespace {

// One tunnel as the panel shows it (keys in name order).
void write_tunnel(json::TextWriter& w, const proxy::websocket::TunnelInfo& info) {
    // Used for both the tunnel list and the kill answer, so a change of keys here shows in both.
    w.begin_object();
    w.key("client");
    w.string(info.client);
    w.key("duration_ms");
    w.unsigned_integer(info.duration_ms);
    w.key("host");
    w.string(info.host);
    w.key("id");
    w.unsigned_integer(info.id);
    w.key("protocol");
    w.string(info.protocol);
    w.key("rx_bytes");
    w.unsigned_integer(info.rx_bytes);
    w.key("tx_bytes");
    w.unsigned_integer(info.tx_bytes);
    w.key("upstream");
    w.string(info.upstream);
    w.end_object();
}

// The id of "/api/tunnels/{id}/kill".
std::optional<std::uint64_t> tunnel_id(std::string_view path) {
    constexpr std::string_view prefix = "/api/tunnels/";
    constexpr std::string_view suffix = "/kill";
    // The size test guards the subtraction below. "/api/tunnels/kill" has 17 bytes and meets both
    // the prefix and the suffix by sharing a slash, but 13 + 5 is 18, so the unsigned length would
    // wrap.
    if (!path.starts_with(prefix) || !path.ends_with(suffix) || path.size() <= prefix.size() + suffix.size()) {
        return std::nullopt;
    }
    // For "/api/tunnels/42/kill" this takes 20 - 13 - 5 = 2 bytes from offset 13, which is "42".
    const std::string_view digits = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // from_chars stops at the first byte that is not a digit, so "42x" parses as 42 with `end`
    // short of the text; comparing `end` refuses it. A sign or a value above 64 bits is reported
    // through `ec`.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

}  // namespace

asio::awaitable<http::Response> tunnels(std::shared_ptr<runtime::App> app, http::Request&) {
    const std::vector<proxy::websocket::TunnelInfo> open = app->tunnels->list();
    std::string out;
    json::TextWriter w(out, json::TextWriter::Style::compact);
    w.begin_object();
    w.key("tunnels");
    w.begin_array();
    for (const auto& info : open) write_tunnel(w, info);
    w.end_array();
    w.end_object();
    co_return json_answer(std::move(out));
}

asio::awaitable<http::Response> kill_tunnel(std::shared_ptr<runtime::App> app, http::Request& request) {
    // Needed beyond access control: the session's username becomes the actor of the audit row
    // below.
    const auto* session = request.extensions.get<db::Session>();
    if (!session) co_return reject(401, "auth.required");
    const auto id = tunnel_id(request_path(request.target));
    if (!id) co_return plain_text(400, "Invalid URL: the tunnel id must be an unsigned integer");
    // A request without a body asks for the default reason; a body is read as JSON.
    std::optional<std::string> given;
    // A body of unknown length has no exact size, which differs from 0, so it is read. Only a
    // stream already at its end or a known length of 0 skips the JSON parse.
    if (!request.body.is_end_stream() && request.body.size_hint().exact() != std::optional<std::uint64_t>(0)) {
        auto body = co_await read_json<KillTunnelRequest>(request);
        if (!body) co_return body.error().auth_answer();
        given = std::move(body->reason);
    }
    // Checked before the lookup: a refused reason cancels nothing.
    auto reason = kill_reason(given);
    if (!reason) co_return std::move(reason.error()).into_response();
    // kill returns the record of the tunnel it closed, and both the audit row and the answer are
    // built from it. An empty result ends here, so an unknown id leaves no audit row.
    const std::optional<proxy::websocket::TunnelInfo> closed = app->tunnels->kill(*id);
    if (!closed) co_return ApiError{"unknown active tunnel", 404}.into_response();
    auto audited = co_await app->store.audit(
        session->username, "tunnel.kill",
        fmt::format("tunnel_id={}; client={}; host={}; upstream={}; protocol={}; reason={}", closed->id, closed->client,
                    closed->host, closed->upstream, closed->protocol, *reason));
    // The tunnel stays cancelled.
    if (!audited) co_return internal(audited.error()).into_response();
    std::string out;
    json::TextWriter w(out, json::TextWriter::Style::compact);
    w.begin_object();
    w.key("closed");
    write_tunnel(w, *closed);
    w.key("reason");
    w.string(*reason);
    w.end_object();
    co_return json_answer(std::move(out));
}

asio::awaitable<http::Response> audit(std::shared_ptr<runtime::App> app, http::Request&) {
    auto rows = co_await app->store.recent_audit();
    if (!rows) co_return internal(rows.error()).into_response();
    json::ValueWriter w;
    w.begin_object();
    w.key("capacity");
    // A fixed figure, not the number of rows written below.
    w.unsigned_integer(10000);
    w.key("entries");
    w.begin_array();
    for (const auto& row : *rows) {
        w.begin_object();
        w.key("action");
        w.string(row.action);
        w.key("actor");
        w.string(row.actor);
        w.key("detail");
        w.string(row.detail);
        w.key("id");
        w.signed_integer(row.id);
        w.key("time");
        w.signed_integer(row.time);
        w.end_object();
    }
    w.end_array();
    w.end_object();
    co_return json_answer(compact(w.take()));
}

std::optional<ApiError> basic_password_policy(std::string_view password) {
    // Both bounds are inclusive and count bytes, not characters: six letters "é" in UTF-8 make 12
    // bytes and pass, while eleven ASCII letters fail.
    if (password.size() < 12 || password.size() > 128 || base::holds_control_character(password))
        return ApiError{"auth.password_policy", 400};
    return std::nullopt;
}

// The cheap checks come before the hash, and each refusal after the body is parsed clears the
// password before returning. A new early exit must do the same.
asio::awaitable<http::Response> basic_hash(std::shared_ptr<runtime::App> app, http::Request& request) {
    auto body = co_await read_json<BasicHash>(request);
    if (!body) co_return body.error().plain_answer();
    if (!basic_auth::validate_username(body->username)) {
        body->password.clear();
        co_return ApiError{"basic.invalid_username", 400}.into_response();
    }
    // Does not wait: with no permit free the request is refused at once instead of queueing. The
    // permit is held until hashing ends, so the number of permits bounds the hashes running
    // together.
    auto permit = app->basic_auth_permits->try_acquire();
    if (!permit) {
        body->password.clear();
        co_return ApiError{"basic.busy", 429}.into_response();
    }
    if (auto refused = basic_password_policy(body->password.view())) {
        body->password.clear();
        co_return std::move(*refused).into_response();
    }
    // The permit and the password travel with the job and are released (and wiped) when it
    // ends, whether or not this request still waits for it.
    auto job = [permit = std::make_shared<base::Semaphore::Permit>(std::move(*permit)),
                password = std::make_shared<base::SecretBuffer>(std::move(body->password))]() {
        // hash_sync blocks its thread, so it runs inside the job on the blocking pool. The shared
        // pointers mean that copying the job never duplicates the password bytes.
        auto hashed = auth::hash_sync(password->view());
        // Wiped before the permit is released, so the secret is gone by the time another request
        // can take this slot.
        password->clear();
        permit->release();
        return hashed;
    };
    // The job now owns the password, so `body->password` must not be read from here on; the
    // username was not moved and is still used in the answer.
    auto hashed = co_await app->blocking().run(std::move(job));
    if (!hashed) co_return internal(hashed.error()).into_response();
    std::string out;
    json::TextWriter w(out, json::TextWriter::Style::compact);
    w.begin_object();
    w.key("password_hash");
    w.string(*hashed);
    w.key("username");
    w.string(body->username);
    w.end_object();
    co_return json_answer(std::move(out));
}

}  // namespace admin
