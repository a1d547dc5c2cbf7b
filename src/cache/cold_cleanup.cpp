// Cold cleanup jobs and the removal routine they share with the automatic collection.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/saturating.h"
#include "cache/cache.h"

namespace cache {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxJobs = 64;
constexpr std::size_t kScanBatch = 256;
constexpr std::size_t kRemoveChunk = 32;
// The quotient of the largest 64-bit product, so a huge budget gives a huge mark instead of a
// wrapped, small one.
constexpr std::uint64_t kOverflow = UINT64_MAX / 100;

// Multiplies before dividing to keep the fraction until the last step: 95 at 90 percent is 8550 /
// 100 = 85, where percent_ceil gives 86. The guard tests the product by division, so the test
// itself cannot overflow; percent must not be zero.
std::uint64_t percent_floor(std::uint64_t value, std::uint64_t percent) {
    if (value > UINT64_MAX / percent) return kOverflow;
    return value * percent / 100;
}

std::uint64_t percent_ceil(std::uint64_t value, std::uint64_t percent) {
    if (value > UINT64_MAX / percent) return kOverflow;
    const std::uint64_t product = value * percent;
    return product / 100 + (product % 100 != 0 ? 1 : 0);
}

// Posts the rest of the coroutine to its executor, so other work queued there can run between two
// batches. Callers must have released cold_mutex_ before they await it.
asio::awaitable<void> yield() {
    const auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
}

// A copy of what filtering and sorting need, taken under cold_mutex_ so that both can run without
// the lock. The sequence is kept to notice later that the entry has changed.
struct ColdCandidate {
    std::uint64_t last_access = 0;
    std::uint64_t sequence = 0;
    Key key{};
    std::uint64_t hits = 0;
    std::uint64_t stored_at = 0;
};

}  // namespace

ColdGcMarks cold_gc_marks(std::uint64_t max_bytes, std::uint64_t max_entries) {
    return ColdGcMarks{percent_floor(max_bytes, 90), percent_ceil(max_entries, 90), percent_floor(max_bytes, 80),
                       percent_floor(max_entries, 80)};
}

// Works in three steps: copy the index in batches, filter and sort the copies unlocked, then
// remove entries in chunks after checking each one again. The index may change at every yield, so
// nothing but the copies is carried across one.
asio::awaitable<ColdRemoval> Cache::remove_cold_candidates(ColdSelection selection) {
    const std::uint64_t now = now_ms();
    // Scan the recency order in batches.
    std::vector<ColdCandidate> candidates;
    std::uint64_t after = 0;
    for (;;) {
        std::size_t recorded = 0;
        {
            std::lock_guard lock(cold_mutex_);
            // Iterators cannot be kept while the lock is free, so each batch searches again for
            // the first position past the last one seen.
            auto it = cold_.lru.upper_bound(after);
            for (std::size_t n = 0; it != cold_.lru.end() && n < kScanBatch; ++it, ++n) {
                after = it->first;
                const ColdEntry* e = cold_.find(it->second);
                if (e == nullptr) continue;
                candidates.push_back(ColdCandidate{e->last_access, e->sequence, it->second, e->hits, e->stored_at});
                ++recorded;
            }
        }
        // The scan ends at a batch that records nothing: 300 entries give passes of 256, 44 and 0.
        if (recorded == 0) break;
        co_await yield();
    }
    // Filter and order.
    const auto& criteria = selection.criteria;
    if (criteria) {
        // The criteria combine: an entry stays a candidate only if it passes each one that was
        // given.
        std::erase_if(candidates, [&](const ColdCandidate& c) {
            if (criteria->hits_zero && c.hits > 0) return true;
            if (criteria->unused_for_seconds) {
                // An access time ahead of now would wrap the unsigned subtraction below and look
                // like a very long idle time.
                if (c.last_access > now) return true;
                // Counts whole seconds: with a minimum of 60, an idle time of 59999 ms gives 59
                // and is kept, 60000 ms gives 60 and may go.
                if ((now - c.last_access) / 1000 < *criteria->unused_for_seconds) return true;
            }
            return false;
        });
        // A job removes the earliest stored objects first, which is what lets `oldest` work as a
        // plain limit further down.
        std::stable_sort(candidates.begin(), candidates.end(), [](const ColdCandidate& a, const ColdCandidate& b) {
            return std::tie(a.stored_at, a.last_access, a.hits) < std::tie(b.stored_at, b.last_access, b.hits);
        });
    } else {
        // The automatic collection starts with the least hit objects; among equal hits the longest
        // unused goes first.
        std::stable_sort(candidates.begin(), candidates.end(), [](const ColdCandidate& a, const ColdCandidate& b) {
            return std::tie(a.hits, a.last_access, a.stored_at) < std::tie(b.hits, b.last_access, b.stored_at);
        });
    }
    std::uint64_t limit = selection.limit;
    // The smaller bound wins: a limit of 500 with `oldest` 1000 removes at most 500.
    if (criteria && criteria->oldest) limit = std::min(limit, *criteria->oldest);
    // Remove what is still unchanged, in chunks.
    ColdRemoval result;
    std::vector<fs::path> paths;
    const bool targeted = selection.byte_target || selection.entry_target;
    bool stop = false;
    for (std::size_t start = 0; start < candidates.size() && !stop; start += kRemoveChunk) {
        {
            std::lock_guard lock(cold_mutex_);
            const std::size_t end = std::min(candidates.size(), start + kRemoveChunk);
            for (std::size_t i = start; i < end; ++i) {
                // Counts removals, not candidates looked at, so skipped entries do not use up the
                // limit.
                if (result.removed >= limit) {
                    stop = true;
                    break;
                }
                if (targeted) {
                    // The totals are read afresh for each candidate, so removals made elsewhere
                    // during a yield count too. The run stops once no given target is exceeded.
                    const bool over_bytes = selection.byte_target && cold_.bytes > *selection.byte_target;
                    const bool over_entries = selection.entry_target && cold_.entries.size() > *selection.entry_target;
                    if (!over_bytes && !over_entries) {
                        stop = true;
                        break;
                    }
                }
                const ColdCandidate& c = candidates[i];
                const ColdEntry* e = cold_.find(c.key);
                // Since the scan the entry may have gone, changed its sequence or gained a reader;
                // such an entry is passed over.
                if (e == nullptr || e->sequence != c.sequence || e->active_reads > 0) continue;
                std::optional<ColdEntry> gone = cold_.remove(c.key);
                ++result.removed;
                result.freed_bytes = base::saturating_add(result.freed_bytes, gone->size);
                paths.push_back(std::move(gone->json_path));
                paths.push_back(std::move(gone->body_path));
            }
        }
        if (!stop) co_await yield();
    }
    if (result.removed > 0) counters_.cold_evictions.add(result.removed);
    // The files are handed on after the entries have left the index and with the lock released.
    enqueue_cold_delete(std::move(paths));
    co_return result;
}

// Checks the request before it takes an id, so a refused request leaves no job behind. The caller
// gets the job as queued and follows it by id through cold_cleanup_job.
asio::awaitable<base::Result<ColdCleanupJob>> Cache::start_cold_cleanup(ColdCleanupRequest request) {
    if (!request.unused_for_seconds) {
        if (!request.oldest && !request.hits_zero)
            co_return base::fail("at least one cold-cache cleanup criterion is required");
    } else if (*request.unused_for_seconds < 1 || *request.unused_for_seconds > 31'536'000) {
        co_return base::fail("unused_for_seconds must be 1..31536000");
    }
    if (request.oldest && (*request.oldest < 1 || *request.oldest > 10'000))
        co_return base::fail("oldest must be 1..10000");
    if (!settings().cold_enabled) co_return base::fail("cold cache is disabled");
    // fetch_add returns the value before the addition, hence the + 1. Relaxed order is enough
    // because only uniqueness matters.
    const std::uint64_t id = next_job_id_.fetch_add(1, std::memory_order_relaxed) + 1;
    ColdCleanupJob job;
    job.id = id;
    {
        std::lock_guard lock(jobs_mutex_);
        while (jobs_.size() >= kMaxJobs) jobs_.erase(jobs_.begin());
        // Room was made first, so the table never grows past 64 jobs here. A job dropped for this
        // may still be running; cleanup_task therefore looks its id up each time.
        jobs_.emplace(id, job);
    }
    const auto ex = co_await asio::this_coro::executor;
    // The detached task outlives this call, so it is given a shared pointer that keeps the cache
    // alive until it ends.
    asio::co_spawn(ex, cleanup_task(shared_from_this(), std::move(request), id), asio::detached);
    co_return job;
}

asio::awaitable<void> Cache::cleanup_task(std::shared_ptr<Cache> self, ColdCleanupRequest request, std::uint64_t id) {
    {
        std::lock_guard lock(self->jobs_mutex_);
        if (auto it = self->jobs_.find(id); it != self->jobs_.end()) it->second.status = "running";
    }
    ColdSelection selection;
    selection.criteria = std::move(request);
    selection.limit = self->settings().cold_gc_max_delete;
    const ColdRemoval removed = co_await self->remove_cold_candidates(std::move(selection));
    // Locked a second time rather than held throughout, because the removal suspends in between.
    // The totals become visible together with the status "done".
    std::lock_guard lock(self->jobs_mutex_);
    if (auto it = self->jobs_.find(id); it != self->jobs_.end()) {
        it->second.status = "done";
        it->second.removed_entries = removed.removed;
        it->second.freed_bytes = removed.freed_bytes;
    }
}

std::optional<ColdCleanupJob> Cache::cold_cleanup_job(std::uint64_t id) {
    std::lock_guard lock(jobs_mutex_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return std::nullopt;
    return it->second;
}

}  // namespace cache
