#pragma once
// The recent-log query: its filter record, the filter's admission rules and the walk over the
// newest entries of the hub.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "admin/query.h"
#include "logging/entry.h"
#include "logging/live.h"
#include "admin/api_error.h"
#include "runtime/app.h"

namespace admin {

struct LogFilter {
    std::optional<std::string> vhost;
    std::optional<std::string> q;
    std::optional<std::uint16_t> status;
    std::optional<std::string> cache;
    std::optional<std::uint64_t> limit;

    // Reads the filter from decoded query pairs; the refusal text on failure.
    static std::expected<LogFilter, std::string> from_query(const QueryPairs& pairs);

    // 400 "invalid log filter" for a `q` over 256 bytes, a `vhost` not of 1..64 of A-Z, a-z,
    // 0-9, "_", "-", or a `cache` other than "HIT", "MISS", "BYPASS", "-".
    std::optional<ApiError> validate() const;

    // 256 when absent, 1 for 0, at most 4096.
    std::size_t effective_limit() const;

    // Keeps the entries (newest first) that match every given key, up to the effective limit.
    std::vector<const logging::LogEntry*> select(const std::vector<logging::EntryPtr>& entries) const;
};

// The answer of the log query: {"capacity", "dropped", "entries", "window"}, compact.
std::string logs_answer(const runtime::App& app, const LogFilter& filter);

}  // namespace admin
