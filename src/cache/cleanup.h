#pragma once
// Cold cleanup jobs: the administrator's request, the job record and the selection that both
// the jobs and the automatic cold garbage collection remove from.

#include <cstdint>
#include <optional>
#include <string>

#include "json/schema.h"

namespace cache {

// Which cold objects a job removes; at least one criterion is needed.
struct ColdCleanupRequest {
    std::optional<std::uint64_t> unused_for_seconds;
    std::optional<std::uint64_t> oldest;
    bool hits_zero = false;
    friend bool operator==(const ColdCleanupRequest&, const ColdCleanupRequest&) = default;
};

struct ColdCleanupJob {
    std::uint64_t id = 0;
    std::string status = "queued";  // "queued", "running", "done"
    std::uint64_t removed_entries = 0;
    std::uint64_t freed_bytes = 0;
    std::optional<std::string> error;
    friend bool operator==(const ColdCleanupJob&, const ColdCleanupJob&) = default;
};

// What one removal run works from: targets for the automatic collection, criteria for a job.
struct ColdSelection {
    std::optional<std::uint64_t> byte_target;
    std::optional<std::uint64_t> entry_target;
    std::optional<ColdCleanupRequest> criteria;
    std::uint64_t limit = 0;
};

struct ColdRemoval {
    std::uint64_t removed = 0;
    std::uint64_t freed_bytes = 0;
    friend bool operator==(const ColdRemoval&, const ColdRemoval&) = default;
};

// The automatic collection's marks for a budget: high = floor(90 %) of the bytes and ceil(90 %)
// of the entries, targets floor(80 %) of both; a product past 64 bits gives
// 184467440737095516 instead.
struct ColdGcMarks {
    std::uint64_t bytes_high = 0;
    std::uint64_t entries_high = 0;
    std::uint64_t bytes_target = 0;
    std::uint64_t entries_target = 0;
};
ColdGcMarks cold_gc_marks(std::uint64_t max_bytes, std::uint64_t max_entries);

}  // namespace cache

template <>
inline constexpr auto json::schema<cache::ColdCleanupRequest> = json::record<cache::ColdCleanupRequest>(
    "ColdCleanupRequest", json::field<&cache::ColdCleanupRequest::unused_for_seconds>("unused_for_seconds"),
    json::field<&cache::ColdCleanupRequest::oldest>("oldest"),
    json::field<&cache::ColdCleanupRequest::hits_zero>("hits_zero"));

template <>
inline constexpr auto json::schema<cache::ColdCleanupJob> =
    json::record<cache::ColdCleanupJob>("ColdCleanupJob", json::field<&cache::ColdCleanupJob::id>("id"),
                                        json::field<&cache::ColdCleanupJob::status>("status"),
                                        json::field<&cache::ColdCleanupJob::removed_entries>("removed_entries"),
                                        json::field<&cache::ColdCleanupJob::freed_bytes>("freed_bytes"),
                                        json::field<&cache::ColdCleanupJob::error>("error", json::omit_if_none));
