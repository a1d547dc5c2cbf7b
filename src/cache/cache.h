#pragma once
// The response cache of the process: the hot store and the cold index, tickets and lookups,
// fills with request collapsing, revalidation, stale answers, invalidation and statistics.
//
// Locks: the hot store, the cold index, the settings, the fill-flight map, the BAN rules and the
// two refresh key sets each have a mutex of their own. Operations hold at most one at a time
// (the statistics view takes hot store, then cold index, then BAN rules; demotion takes hot
// store, then settings) and never do file work under any; cold bodies are read, and cold files
// written and deleted, on the blocking pool.
//
// The cold tier (files below the data directory) runs once `start` has loaded it: one worker
// runs the commands that write and delete files in queue order, a maintenance task demotes idle
// and old hot objects every 5 seconds, and a collection task keeps the tier within its budgets.
// The tasks hold weak references and end on the token or with the cache.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"
#include "base/broadcast.h"
#include "base/cancellation.h"
#include "base/error.h"
#include "base/semaphore.h"
#include "cache/cleanup.h"
#include "cache/cold_file.h"
#include "cache/cold_queue.h"
#include "cache/counters.h"
#include "cache/entry.h"
#include "cache/fill.h"
#include "cache/invalidation.h"
#include "cache/key.h"
#include "cache/pass.h"
#include "cache/plan.h"
#include "cache/policy.h"
#include "cache/reason.h"
#include "cache/revalidation.h"
#include "cache/stale.h"
#include "cache/stats.h"
#include "cache/store.h"
#include "cache/ticket.h"
#include "http/message.h"
#include "model/cache/settings.h"

namespace cache {

namespace asio = boost::asio;

class Cache : public std::enable_shared_from_this<Cache> {
public:
    static constexpr std::size_t kFillPermits = 8;
    static constexpr std::size_t kMaxBanRules = 1024;

    // Without tasks and without a cold channel: demotion and cold deletions do nothing until
    // the cold tier starts. Cold bodies are read on `blocking`, which must outlive the cache.
    static std::shared_ptr<Cache> create(std::uint64_t revision, std::optional<std::filesystem::path> data_dir,
                                         Settings settings, base::BlockingPool& blocking);
    // Hot only and without a blocking pool until `start`.
    static std::shared_ptr<Cache> create(std::uint64_t revision, Settings settings);

    // Starts the cache of the serving process: takes the revision, data directory and settings,
    // loads the cold index on `blocking` (awaited), then starts the cold worker, the maintenance
    // task and the cold collection task on the caller's executor. Called once, before anything
    // else uses the cache; `blocking` must outlive it.
    asio::awaitable<void> start(std::uint64_t revision, std::optional<std::filesystem::path> data_dir,
                                Settings settings, base::CancellationToken token, base::BlockingPool& blocking);
    // Replaces the settings; every reader takes the new ones at its next use.
    void configure(Settings settings);

    std::uint64_t revision() const { return revision_.load(std::memory_order_acquire); }
    Settings settings() const;
    Counters& counters() { return counters_; }
    const Counters& counters() const { return counters_; }

    // --- Tickets and lookups

    // Nothing when the target is longer than 8192 bytes, the scope longer than 64, or the
    // revision is not the store's.
    std::optional<Ticket> ticket_scoped(std::uint64_t revision, std::string_view scope, std::string_view scheme,
                                        std::string_view authority, std::string_view target,
                                        const http::Headers& request);
    // The same for a base key already computed from these (`cache::base_key`).
    std::optional<Ticket> ticket_keyed(const Key& base_key, std::uint64_t revision, std::string_view scope,
                                       std::string_view scheme, std::string_view authority, std::string_view target,
                                       const http::Headers& request);
    bool ticket_current(const Ticket& ticket) const;
    std::optional<Hit> get_hot(const Ticket& ticket, bool count_miss);
    // `settings` is read only when a cold object is promoted; the caller keeps it alive until the
    // lookup is done (it belongs to the pinned snapshot), so a hot hit copies nothing of it.
    asio::awaitable<std::optional<Hit>> get_tiered(Ticket ticket, const Settings& settings);
    bool insert_inner(const Ticket& ticket, Entry entry, const Settings& settings, bool count_store);
    void discard(const Ticket& ticket);
    void discard_storage_key(const Key& key);
    std::optional<ColdEntry> take_cold(const Key& key);
    // Queues the deletion of a cold record's files when there is a cold worker; drops the
    // record in every case.
    void delete_cold_entry(ColdEntry entry);
    // Adds a record to the cold index (the cold tier's loader and writer).
    void index_cold(ColdEntry entry);

    // --- The cold tier

    // The data directory joined with `cold_path`; nothing when the cold tier is off or there is
    // no data directory.
    std::optional<std::filesystem::path> cold_root_for(const Settings& settings) const;
    // Rebuilds the cold index from the files below the cold root. Blocking: run it on the pool.
    void load_cold_startup();
    // Queues a hot object that left the store for the disk; false (the object is dropped) when
    // the cold tier is off or the queue refused it. Never waits; callable under the hot lock.
    bool enqueue_demotion(const Key& key, Entry entry, std::uint64_t revision, std::uint64_t generation,
                          std::uint64_t scope_generation, std::uint64_t key_generation);
    // Queues the deletion of files; never dropped (run directly once the worker has ended).
    void enqueue_cold_delete(std::vector<std::filesystem::path> paths);
    // Writes one object's files and indexes it when it is still current.
    asio::awaitable<void> persist_cold_inner(ColdDraft draft);
    // Keeps the cold tier below 90 % of its budgets, down to 80 %.
    asio::awaitable<ColdRemoval> cold_gc_pass();
    asio::awaitable<ColdRemoval> remove_cold_candidates(ColdSelection selection);
    // Registers a cleanup job and starts it on the caller's executor.
    asio::awaitable<base::Result<ColdCleanupJob>> start_cold_cleanup(ColdCleanupRequest request);
    std::optional<ColdCleanupJob> cold_cleanup_job(std::uint64_t id);
    // One maintenance cycle: demotion of idle and old hot objects, the cold index walk, the
    // clean-up of banned objects.
    asio::awaitable<void> maintain();

    // Completes once every cold command queued before the call has run (at once without a cold
    // worker): a purge or invalidation awaited through it is on disk.
    Completion cold_barrier();
    // Until the cold worker has drained its queue and ended after cancellation (true), or the
    // deadline (false). True at once when there is no worker.
    asio::awaitable<bool> cold_drained(std::chrono::steady_clock::time_point deadline);

    // The shutdown flush: hot objects, least recently used first, written directly to the cold
    // tier until the store is empty or the deadline passes (checked before each object; a write
    // in progress finishes). `moved` counts every object taken out.
    struct Flushed {
        std::uint64_t moved = 0;
        bool finished = true;
    };
    asio::awaitable<Flushed> flush_hot_to_cold(std::chrono::steady_clock::time_point deadline);
    asio::awaitable<Flushed> flush_hot_to_cold_for_update(std::chrono::steady_clock::time_point deadline);
    asio::awaitable<Flushed> flush_hot_to_cold_inner(bool force, std::chrono::steady_clock::time_point deadline);

    // For tests: called on the blocking pool before each file step of the cold writer.
    enum class ColdStep { create_shard, write_body, write_json, rename_body, rename_json };
    using ColdHook = std::function<void(ColdStep, const Key&)>;
    void set_cold_hook(ColdHook hook);

    // --- Status tallies per (scope, domain)

    // Tallies the reason and the decision of its row.
    void record(std::string_view scope, std::string_view domain, Reason reason);
    // Tallies the reason only (a note beside a decision already recorded).
    void record_reason(std::string_view scope, std::string_view domain, Reason reason);

    // --- Fills and collapsing

    asio::awaitable<FillClaim> claim_fill(Ticket ticket, Settings settings);
    http::Response wrap_with_fill(http::Response response, Ticket ticket, Plan plan, const Settings& settings,
                                  std::optional<FillLeaderGuard> leader);
    std::size_t fills_active() const;
    // Base keys whose origin answer could not be stored and under which nothing is stored: their
    // requests go to the origin without a lookup and without claiming a fill, until a storable
    // answer for the key comes, an object is stored under it, or the pass window ends.
    bool passes(const Key& base_key) const;
    // Refused while any variant of the key is stored, hot or cold.
    void remember_pass(const Key& base_key);
    void forget_pass(const Key& base_key);
    // Whether any variant of the key is stored, hot or cold.
    bool stores_any(const Key& base_key) const;

    // --- Revalidation and stale answers

    std::optional<Revalidation> revalidation(const Ticket& ticket);
    asio::awaitable<std::optional<Revalidation>> revalidation_tiered(Ticket ticket);
    std::optional<Hit> publish_revalidated(const Ticket& ticket, const Revalidation& snapshot, http::Headers merged,
                                           const http::Headers& not_modified, const Settings& settings,
                                           std::chrono::nanoseconds delay);
    std::optional<Hit> stale_if_error_hit(const Revalidation& snapshot);
    std::optional<BackgroundRevalidationGuard> begin_background_revalidation(const Revalidation& snapshot);
    std::optional<ProactiveScheduleGuard> begin_proactive_schedule(const Ticket& ticket, const Settings& settings);

    // --- Invalidation

    base::Result<InvalidationResult> invalidate(const InvalidationRequest& request);
    std::uint64_t purge(std::optional<std::uint64_t> revision);
    std::uint64_t purge_scope(std::string_view scope);
    // An unsafe method on that target: every variant of its base key leaves both tiers and
    // fills under way store nothing.
    void invalidate_target(std::uint64_t revision, std::string_view scope, std::string_view scheme,
                           std::string_view authority, std::string_view target);
    // Set by every purge and invalidation, then replaced: a task sleeping until an object's
    // refresh wakes on it and checks its ticket.
    std::shared_ptr<base::Broadcast> purge_signal() const;
    std::vector<BanView> bans();
    bool remove_ban(std::uint64_t id);
    std::vector<BanRule> active_bans();
    bool hot_entry_banned(const Key& key, const Entry& entry);
    bool cold_entry_banned(const Key& key, const ColdEntry& entry);
    std::uint64_t gc_banned(std::uint64_t limit);

    // --- Statistics

    Stats view();
    ScopeView scope_view(std::string_view scope);
    Dashboard dashboard(std::optional<std::string_view> scope, std::uint64_t offset, std::uint64_t limit);

    // --- For tests: the stores' invariants hold.
    bool consistent();
    std::size_t hot_entries();
    std::size_t cold_entries();

    Cache(std::uint64_t revision, std::optional<std::filesystem::path> data_dir, Settings settings,
          base::BlockingPool* blocking);
    ~Cache();

private:
    friend class FillLeaderGuard;
    friend class CollapseWaiterGuard;
    friend class FillGauge;
    friend class Candidate;
    friend class BackgroundRevalidationGuard;
    friend class ProactiveScheduleGuard;
    friend class ProactiveInflightGuard;
    friend class ColdReadGuard;

    struct ColdRead;
    // Reads a cold record's body: the record copied with its readers raised, or nothing.
    std::optional<ColdEntry> begin_cold_read(const Ticket& ticket, bool require_usable);
    asio::awaitable<std::optional<std::shared_ptr<const std::string>>> read_cold_body(const ColdEntry& record);
    void end_cold_read(const Key& key, std::uint64_t created_sequence);
    // Removes a banned cold copy of the ticket's object; true when there was one.
    bool drop_banned_cold(const Ticket& ticket);

    bool banned(const MatchSubject& subject, std::chrono::system_clock::time_point created,
                const std::vector<BanRule>& rules, std::chrono::system_clock::time_point now) const;
    bool ticket_current_locked(const TicketData& ticket) const;
    Hit make_hit(SharedHeaders headers, Body body, bool transformed, bool skip_compression, std::uint64_t age,
                 std::uint64_t ttl, std::uint64_t hits, std::uint64_t resident, CacheState state);
    void release_flight(const Key& base_key, std::uint64_t fill_id);
    // Removes the fill flights chosen by `pick` and wakes their waiters.
    template <typename Pick>
    void cancel_flights(Pick pick);
    std::uint64_t purge_keys(const std::unordered_set<Key, KeyHash>& bases);
    void delete_cold_entries(std::vector<ColdEntry> entries);
    void send_cold(ColdCommand command);

    // The cold tier's pieces (cold_*.cpp).
    static asio::awaitable<void> cold_worker(std::weak_ptr<Cache> weak, std::shared_ptr<ColdQueue> queue,
                                             base::CancellationToken token);
    static asio::awaitable<void> maintenance_task(std::weak_ptr<Cache> weak, base::CancellationToken token);
    static asio::awaitable<void> cold_gc_task(std::weak_ptr<Cache> weak, base::CancellationToken token);
    static asio::awaitable<void> cleanup_task(std::shared_ptr<Cache> self, ColdCleanupRequest request,
                                              std::uint64_t id);
    asio::awaitable<void> handle_cold_command(ColdCommand command);
    asio::awaitable<void> persist_cold(ColdDraft draft);
    asio::awaitable<void> remove_files(std::vector<std::filesystem::path> paths);
    // Still current for the writer: the store's revision and generations are the draft's, the
    // key is not stored hot, no hot variant is incompatible, and no BAN rule hides it.
    bool cold_draft_current(const ColdDraft& draft);
    void demote_idle();
    asio::awaitable<void> walk_cold_index();
    void run_cold_hook(ColdStep step, const Key& key) const;
    // The cold root of the current settings (copies two of them under the settings mutex).
    std::optional<std::filesystem::path> current_cold_root() const;

    std::optional<std::filesystem::path> data_dir_;
    base::BlockingPool* blocking_ = nullptr;
    std::atomic<std::uint64_t> revision_;

    mutable std::mutex hot_mutex_;
    Store hot_;
    mutable std::mutex cold_mutex_;
    ColdStore cold_;
    mutable std::mutex settings_mutex_;
    Settings settings_;

    std::shared_ptr<base::Semaphore> fill_permits_;
    std::mutex flights_mutex_;
    std::unordered_map<Key, std::shared_ptr<FillFlight>, KeyHash> flights_;
    std::atomic<std::uint64_t> next_fill_id_{0};
    PassMemory passes_;

    mutable std::mutex purge_signal_mutex_;
    std::shared_ptr<base::Broadcast> purge_signal_;
    void signal_purge();

    std::mutex bans_mutex_;
    std::vector<BanRule> ban_rules_;
    // Rules held, read without the lock: lookups skip the ban test while there are none.
    std::atomic<std::size_t> ban_count_{0};
    std::atomic<std::uint64_t> next_ban_id_{0};

    std::mutex background_mutex_;
    std::unordered_set<Key, KeyHash> background_revalidations_;
    std::mutex proactive_mutex_;
    std::unordered_set<Key, KeyHash> proactive_schedules_;

    // Set by `start`: the cold worker's queue (none: no cold commands are sent).
    std::shared_ptr<ColdQueue> cold_queue_;
    std::mutex jobs_mutex_;
    std::map<std::uint64_t, ColdCleanupJob> jobs_;
    std::atomic<std::uint64_t> next_job_id_{0};
    mutable std::mutex hook_mutex_;
    ColdHook cold_hook_;

    Counters counters_;
};

// Held while a cold body is read: releasing it lowers the record's readers, when the record
// under that key is still the one read.
class ColdReadGuard {
public:
    ColdReadGuard(std::weak_ptr<Cache> cache, Key key, std::uint64_t created_sequence, std::uint64_t bytes);
    ColdReadGuard(ColdReadGuard&&) = delete;
    ~ColdReadGuard();

private:
    std::weak_ptr<Cache> cache_;
    Key key_{};
    std::uint64_t created_sequence_ = 0;
    std::uint64_t bytes_ = 0;
};

}  // namespace cache
