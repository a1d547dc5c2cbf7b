// The cache routes: the views (status, BAN rules, cleanup jobs) and the audited operations
// (purge, invalidation, cold cleanup, BAN removal). Audited operations that remove content write
// their row first; purges and invalidations answer once their cold file work is done.

#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "admin/body.h"
#include "admin/cache_views.h"
#include "admin/guard.h"
#include "admin/handlers.h"
#include "admin/internal.h"
#include "admin/query.h"
#include "admin/records.h"
#include "admin/responses.h"
#include "cache/cache.h"
#include "db/store.h"
#include "json/messages.h"
#include "json/value.h"
#include "json/write.h"
#include "model/config/document.h"
#include "runtime/app.h"

namespace admin {

namespace {

// How long a purge or invalidation waits for the cold worker to have removed its files.
constexpr std::chrono::seconds kColdBarrierWait{30};

// Compares ids exactly, by a linear scan. The handlers call it to refuse an unknown scope with 404
// before the cache or the audit log sees it.
bool configured_vhost(const config::Config& document, std::string_view id) {
    for (const auto& vhost : document.vhosts) {
        if (vhost.id == id) return true;
    }
    return false;
}

http::Response unknown_scope() { return ApiError{"unknown vhost cache scope", 404}.into_response(); }

std::string compact(const boost::json::value& value) { return json::to_compact(value); }

// This helper and the two below write a key and its value, so the caller must have an object open.
// The list is read from the cache at the time of the call: a handler that changes the rules has to
// call it afterwards to show the result.
void write_bans(json::ValueWriter& w, cache::Cache& cache) {
    w.key("bans");
    w.begin_array();
    for (const cache::BanView& ban : cache.bans()) w.write(ban);
    w.end_array();
}

void write_metrics(json::ValueWriter& w, cache::Cache& cache) {
    w.key("metrics");
    w.write(cache.view());
}

void write_job(json::ValueWriter& w, const cache::ColdCleanupJob& job) {
    w.key("job");
    w.write(job);
}

// Call it after the purge or invalidation: the barrier is taken here, so work queued later is not
// covered. The deadline uses the steady clock, so a change of the system time neither stretches
// nor cuts the wait.
asio::awaitable<void> cold_work_done(cache::Cache& cache) {
    const cache::Completion barrier = cache.cold_barrier();
    co_await barrier.wait_until(std::chrono::steady_clock::now() + kColdBarrierWait);
}

std::string optional_number(const std::optional<std::uint64_t>& value) {
    return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

}  // namespace

// An absent vhost is written as "all" and an absent host as "any", so the row shows the full reach
// of the request. The value is quoted because it comes from the client: a "; " inside it stays
// within the quotes and cannot pass for another field.
std::string invalidation_detail(const cache::InvalidationRequest& request) {
    std::string detail = "operation=";
    detail += cache::describe(request.operation);
    detail += "; selector=";
    detail += cache::describe(request.selector);
    detail += "; vhost=";
    detail += request.vhost ? *request.vhost : std::string("all");
    detail += "; host=";
    detail += request.host ? *request.host : std::string("any");
    detail += "; value=";
    detail += json::debug_quote(request.value);
    return detail;
}

std::string cleanup_detail(const cache::ColdCleanupRequest& request) {
    return "unused_for_seconds=" + optional_number(request.unused_for_seconds) +
           "; oldest=" + optional_number(request.oldest) + "; hits_zero=" + (request.hits_zero ? "true" : "false");
}

// For the prefix "/api/cache/bans/", the path "/api/cache/bans/42" gives 42. Another prefix, no
// digits or a number over 18446744073709551615 gives nullopt.
std::optional<std::uint64_t> trailing_id(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix)) return std::nullopt;
    std::string_view digits = path.substr(prefix.size());
    // std::from_chars takes no leading plus, so one is removed here: "+7" gives 7, while "++7"
    // still fails.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The end pointer must reach the end of the text, otherwise "42/x" would be taken as 42.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return id;
}

// The query is checked in full before anything is read from the cache. A vhost in the query
// narrows the dashboard only; the vhosts list, the metrics and the BAN rules cover the whole cache
// in either case.
asio::awaitable<http::Response> cache_status(std::shared_ptr<runtime::App> app, http::Request& request) {
    std::optional<std::string> scope;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
    const QueryPairs pairs = query_pairs(request.target);
    QueryReader reader(pairs, {"vhost", "offset", "limit"});
    reader.text("vhost", scope);
    reader.number("offset", offset, "u64");
    reader.number("limit", limit, "u64");
    if (reader.error()) co_return query_refusal(*reader.error());

    // document refers into the snapshot, so the snapshot must stay in scope until the answer is
    // built. It also keeps the vhosts and the settings from one and the same configuration.
    const auto snapshot = app->load();
    const config::Config& document = *snapshot->config;
    if (scope && !configured_vhost(document, *scope)) co_return unknown_scope();
    cache::Cache& cache = *app->components.cache;

    json::ValueWriter w;
    w.begin_object();
    w.key("vhosts");
    w.begin_array();
    for (const auto& vhost : document.vhosts) {
        w.begin_object();
        w.key("id");
        w.string(vhost.id);
        w.key("hosts");
        w.begin_array();
        for (const auto& host : vhost.frontend.hosts) w.string(host);
        w.end_array();
        w.key("metrics");
        w.write(cache.scope_view(vhost.id));
        w.key("settings");
        // These are the vhost's settings resolved against the global ones. Where they do not
        // resolve, the vhost is still listed, with null settings, and the rest of the answer is
        // unaffected.
        if (auto settings = vhost.cache.resolve(document.cache)) {
            w.write(*settings);
        } else {
            w.null();
        }
        w.end_object();
    }
    w.end_array();
    // A missing offset is 0 and a missing limit is 50. The offset is capped, so offset=20000 is
    // read as 16384 and does not fail. The scope's view points into the local string, which
    // outlives the call.
    const cache::Dashboard dashboard =
        cache.dashboard(scope ? std::optional<std::string_view>(*scope) : std::nullopt,
                        std::min<std::uint64_t>(offset.value_or(0), 16'384), limit.value_or(50));
    w.key("dashboard");
    w.write(dashboard);
    w.key("settings");
    w.write(document.cache);
    write_metrics(w, cache);
    write_bans(w, cache);
    w.end_object();
    co_return json_answer(compact(w.take()));
}

asio::awaitable<http::Response> cache_bans(std::shared_ptr<runtime::App> app, http::Request&) {
    json::ValueWriter w;
    w.begin_object();
    write_bans(w, *app->components.cache);
    w.end_object();
    co_return json_answer(compact(w.take()));
}

// The polling side of cache_cold_cleanup. An id that does not parse is a 400 in plain text; a
// well-formed id the cache does not know is a 404 in JSON.
asio::awaitable<http::Response> cache_cold_cleanup_job(std::shared_ptr<runtime::App> app, http::Request& request) {
    const auto id = trailing_id(request_path(request.target), "/api/cache/cold/cleanup/");
    if (!id) co_return plain_text(400, "Invalid URL: the job id must be an unsigned integer");
    const auto job = app->components.cache->cold_cleanup_job(*id);
    if (!job) co_return ApiError{"unknown cold-cache cleanup job", 404}.into_response();
    json::ValueWriter w;
    w.begin_object();
    write_job(w, *job);
    w.end_object();
    co_return json_answer(compact(w.take()));
}

// The order matters: session, query, scope, audit row, purge, cold barrier, answer. Everything
// that can refuse the request comes before the purge, so an error answer means that no entry was
// purged.
asio::awaitable<http::Response> cache_purge(std::shared_ptr<runtime::App> app, http::Request& request) {
    const auto* session = request.extensions.get<db::Session>();
    if (!session) co_return reject(401, "auth.required");
    std::optional<std::string> scope;
    const QueryPairs pairs = query_pairs(request.target);
    QueryReader reader(pairs, {"vhost"});
    reader.text("vhost", scope);
    if (reader.error()) co_return query_refusal(*reader.error());
    // The snapshot lives only in this block, so the configuration is not held through the audit
    // and the wait for the cold worker.
    if (scope) {
        const auto snapshot = app->load();
        if (!configured_vhost(*snapshot->config, *scope)) co_return unknown_scope();
    }
    const std::string detail = "scope=" + (scope ? *scope : std::string("all")) + "; in-flight fills invalidated";
    // Written before the purge: if the row cannot be stored, the handler stops and the cache keeps
    // its content, so no purge goes unrecorded.
    auto audited = co_await app->store.audit(session->username, "cache.purge", detail);
    if (!audited) co_return internal(audited.error()).into_response();

    cache::Cache& cache = *app->components.cache;
    // The two calls return the number of entries, which is kept until the barrier has passed. The
    // metrics are read after it and so describe the cache once the wait is over.
    const std::uint64_t purged = scope ? cache.purge_scope(*scope) : cache.purge(std::nullopt);
    co_await cold_work_done(cache);
    json::ValueWriter w;
    w.begin_object();
    write_metrics(w, cache);
    w.key("purged_entries");
    w.unsigned_integer(purged);
    w.key("vhost");
    // The key is present in both cases: null tells the client that the purge was not limited to a
    // vhost.
    if (scope) {
        w.string(*scope);
    } else {
        w.null();
    }
    w.end_object();
    co_return json_answer(compact(w.take()));
}

// Like cache_purge, but the selection comes from a JSON body. The vhost is checked against the
// configuration here; whether the selector and its value make sense is left to cache.invalidate.
asio::awaitable<http::Response> cache_invalidate(std::shared_ptr<runtime::App> app, http::Request& request) {
    const auto* session = request.extensions.get<db::Session>();
    if (!session) co_return reject(401, "auth.required");
    auto body = co_await read_json<cache::InvalidationRequest>(request);
    if (!body) co_return body.error().auth_answer();
    const cache::InvalidationRequest& invalidation = *body;
    // Without a vhost there is no scope to check, and the invalidation is recorded with
    // "vhost=all".
    if (invalidation.vhost) {
        const auto snapshot = app->load();
        if (!configured_vhost(*snapshot->config, *invalidation.vhost)) co_return unknown_scope();
    }
    // The row records the request as asked, before its outcome is known, so an invalidation the
    // cache refuses with 422 has a row as well.
    auto audited = co_await app->store.audit(session->username, "cache.invalidate", invalidation_detail(invalidation));
    if (!audited) co_return internal(audited.error()).into_response();

    cache::Cache& cache = *app->components.cache;
    auto result = cache.invalidate(invalidation);
    if (!result) co_return ApiError{result.error().message(), 422}.into_response();
    co_await cold_work_done(cache);
    json::ValueWriter w;
    w.begin_object();
    // Written after the invalidation, so a rule it has added is already in the list.
    write_bans(w, cache);
    write_metrics(w, cache);
    w.key("result");
    w.write(*result);
    w.end_object();
    co_return json_answer(compact(w.take()));
}

// Starts a job and answers with its description; the files are not waited for, unlike in
// cache_purge. The client follows the job by its id through cache_cold_cleanup_job.
asio::awaitable<http::Response> cache_cold_cleanup(std::shared_ptr<runtime::App> app, http::Request& request) {
    const auto* session = request.extensions.get<db::Session>();
    if (!session) co_return reject(401, "auth.required");
    auto body = co_await read_json<ColdCleanupBody>(request);
    if (!body) co_return body.error().auth_answer();
    const cache::ColdCleanupRequest cleanup{body->unused_for_seconds, body->oldest, body->hits_zero};
    const std::string detail = cleanup_detail(cleanup);
    auto job = co_await app->components.cache->start_cold_cleanup(cleanup);
    // A request the cache does not accept ends here, with the cache's own message and without an
    // audit row.
    if (!job) co_return ApiError{job.error().message(), 422}.into_response();
    auto audited = co_await app->store.audit(session->username, "cache.cold_cleanup", detail);
    if (!audited) co_return internal(audited.error()).into_response();
    json::ValueWriter w;
    w.begin_object();
    write_job(w, *job);
    w.end_object();
    // 202 says the cleanup was accepted, not that it is finished.
    co_return json_answer(compact(w.take()), 202);
}

// The id is the last segment of the path, so "/api/cache/bans/7" removes rule 7, and the answer
// repeats it under "removed".
asio::awaitable<http::Response> cache_ban_delete(std::shared_ptr<runtime::App> app, http::Request& request) {
    const auto* session = request.extensions.get<db::Session>();
    if (!session) co_return reject(401, "auth.required");
    const auto id = trailing_id(request_path(request.target), "/api/cache/bans/");
    if (!id) co_return plain_text(400, "Invalid URL: the BAN rule id must be an unsigned integer");
    cache::Cache& cache = *app->components.cache;
    // remove_ban looks up and removes in one call, so no separate check can go stale. Deleting the
    // same rule twice answers 404 the second time and adds no audit row.
    if (!cache.remove_ban(*id)) co_return ApiError{"unknown cache BAN rule", 404}.into_response();
    auto audited = co_await app->store.audit(session->username, "cache.ban.remove", "ban_id=" + std::to_string(*id));
    if (!audited) co_return internal(audited.error()).into_response();
    json::ValueWriter w;
    w.begin_object();
    // Lists the rules left after the removal, so the client can refresh its view without another
    // request.
    write_bans(w, cache);
    w.key("removed");
    w.unsigned_integer(*id);
    w.end_object();
    co_return json_answer(compact(w.take()));
}

}  // namespace admin
