/*
 * Answers the recent-log query by scanning entries held in memory. The handler parses the query
 * into a filter, validates it, and passes it to logs_answer, which fetches the entries from the
 * hub, lets the filter select the matches and writes them as JSON. Validation is a separate step
 * that select does not repeat, so a caller must run it first.
 */
#include "admin/logs.h"

#include "admin/handlers.h"
#include "admin/responses.h"
#include "admin/streams.h"
#include "base/ascii.h"
#include "cache/reason.h"
#include "json/value.h"
#include "json/write.h"
#include "model/config/ids.h"

namespace admin {

namespace {

void lower_ascii(std::string& text) {
    for (char& c : text) c = base::ascii_lower(c);
}

}  // namespace

std::expected<LogFilter, std::string> LogFilter::from_query(const QueryPairs& pairs) {
    LogFilter filter;
    QueryReader reader(pairs, {"vhost", "q", "status", "cache", "limit"});
    reader.text("vhost", filter.vhost);
    reader.text("q", filter.q);
    reader.number("status", filter.status, "u16");
    reader.text("cache", filter.cache);
    reader.number("limit", filter.limit, "usize");
    // The reader keeps its refusal across the reads, so one check after the last field covers all
    // five.
    if (reader.error()) return std::unexpected(*reader.error());
    return filter;
}

std::optional<ApiError> LogFilter::validate() const {
    const bool bad = (q && q->size() > 256) || (vhost && !config::valid_id(*vhost)) ||
                     (cache && *cache != "-" && !cache::decision_named(*cache));
    if (bad) return ApiError{"invalid log filter", 400};
    return std::nullopt;
}

std::size_t LogFilter::effective_limit() const {
    if (!limit) return kLogWindow;
    if (*limit == 0) return 1;
    // The comparison is made on the 64-bit value before the cast, so a huge limit cannot be
    // truncated into a small one: 5000 becomes 4096.
    return *limit > kLogCapacity ? kLogCapacity : static_cast<std::size_t>(*limit);
}

// The result borrows pointers into `entries`, so the entries must outlive it. Input order is kept
// and the scan stops once the limit is filled.
std::vector<const logging::LogEntry*> LogFilter::select(const std::vector<logging::EntryPtr>& entries) const {
    std::string needle = q.value_or(std::string());
    lower_ascii(needle);
    const std::size_t wanted = effective_limit();
    std::vector<const logging::LogEntry*> kept;
    std::string haystack;
    for (const auto& pointer : entries) {
        if (kept.size() >= wanted) break;
        if (!pointer) continue;
        const logging::LogEntry& entry = *pointer;
        // An entry without a vhost never matches once a vhost is asked for.
        if (vhost && (!entry.vhost || *entry.vhost != *vhost)) continue;
        if (status && entry.status != *status) continue;
        if (cache && entry.cache != *cache) continue;
        // The text search runs last, since it builds and lowers a string for each entry left. The
        // fields are joined by spaces, so a needle can span them: "ORG /API" finds "GET
        // example.org /api web1".
        if (!needle.empty()) {
            haystack.clear();
            haystack += entry.method;
            haystack += ' ';
            haystack += entry.host;
            haystack += ' ';
            haystack += entry.path;
            haystack += ' ';
            if (entry.backend) haystack += *entry.backend;
            lower_ascii(haystack);
            if (haystack.find(needle) == std::string::npos) continue;
        }
        kept.push_back(&entry);
    }
    return kept;
}

std::string logs_answer(const runtime::App& app, const LogFilter& filter) {
    // Up to the full capacity is fetched, not just the wanted count, so that a filter can find
    // older matches. This vector must stay alive while `kept` points into it.
    const std::vector<logging::EntryPtr> entries =
        app.logs ? app.logs->recent_limit(kLogCapacity) : std::vector<logging::EntryPtr>{};
    const auto kept = filter.select(entries);
    json::ValueWriter w;
    w.begin_object();
    w.key("capacity");
    w.unsigned_integer(kLogCapacity);
    w.key("dropped");
    // Without a log hub the answer keeps its shape, with no entries and zero dropped.
    w.unsigned_integer(app.logs ? app.logs->dropped() : 0);
    w.key("entries");
    w.begin_array();
    for (const auto* entry : kept) w.write(*entry);
    w.end_array();
    w.key("window");
    w.unsigned_integer(kLogWindow);
    w.end_object();
    return json::to_compact(w.take());
}

}  // namespace admin

namespace admin {

asio::awaitable<http::Response> logs(std::shared_ptr<runtime::App> app, http::Request& request) {
    auto filter = LogFilter::from_query(query_pairs(request.target));
    if (!filter) co_return query_refusal(filter.error());
    if (auto invalid = filter->validate()) co_return std::move(*invalid).into_response();
    co_return json_answer(logs_answer(*app, *filter));
}

}  // namespace admin
