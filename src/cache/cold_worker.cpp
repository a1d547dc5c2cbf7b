// The cold tier's start, its worker and producers, and the maintenance and collection tasks.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/timeout.h"
#include "cache/cache.h"
#include "cache/cold_fs.h"

namespace cache {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kMaintenancePeriod = std::chrono::seconds(5);
constexpr std::size_t kWalkBatch = 256;

// Posts the coroutine to its own executor, so other work waiting there gets a turn before the
// caller goes on.
asio::awaitable<void> yield() {
    const auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable);
}

// Deletions and clears once the worker has ended: on the blocking pool, off the queue.
asio::awaitable<void> run_directly(std::weak_ptr<Cache> weak, base::BlockingPool* pool, ColdCommand command) {
    try {
        if (auto* del = std::get_if<ColdCommand::Delete>(&command.work)) {
            auto remove = [paths = std::move(del->paths)] {
                for (const fs::path& p : paths) cold_fs::remove_file(p);
            };
            co_await pool->run(std::move(remove));
        } else if (auto* clear = std::get_if<ColdCommand::Clear>(&command.work)) {
            auto remove = [root = std::move(clear->root)] { return cold_fs::remove_tree(root); };
            const std::error_code ec = co_await pool->run(std::move(remove));
            if (ec) {
                if (auto cache = weak.lock()) cache->counters().cold_errors.add();
            }
        }
    } catch (...) {
        if (auto cache = weak.lock()) cache->counters().cold_errors.add();
    }
    // Placed after the catch, so a waiter is released whether the removal worked, failed or threw.
    if (command.done) command.done->fire();
}

}  // namespace

// The order matters: pool, data directory and settings are in place before the index is loaded,
// and `cold_queue_` is set only after loading. Until then producers find no queue, so demotions
// are refused and `cold_barrier` returns an already fired completion.
asio::awaitable<void> Cache::start(std::uint64_t revision, std::optional<fs::path> data_dir, Settings settings,
                                   base::CancellationToken token, base::BlockingPool& blocking) {
    blocking_ = &blocking;
    data_dir_ = std::move(data_dir);
    {
        std::lock_guard lock(hot_mutex_);
        hot_.revision = revision;
        revision_.store(revision, std::memory_order_release);
    }
    configure(std::move(settings));
    const auto ex = co_await asio::this_coro::executor;
    auto queue = std::make_shared<ColdQueue>(ex);
    auto self = shared_from_this();
    auto load = [self] { self->load_cold_startup(); };
    co_await blocking.run(std::move(load));
    cold_queue_ = queue;
    // The tasks get weak pointers so that none of them keeps the cache alive while it sleeps or
    // waits.
    const std::weak_ptr<Cache> weak = self;
    asio::co_spawn(ex, cold_worker(weak, queue, token), asio::detached);
    asio::co_spawn(ex, maintenance_task(weak, token), asio::detached);
    asio::co_spawn(ex, cold_gc_task(weak, token), asio::detached);
}

std::optional<fs::path> Cache::current_cold_root() const {
    std::lock_guard lock(settings_mutex_);
    if (!settings_.cold_enabled || !data_dir_) return std::nullopt;
    return *data_dir_ / settings_.cold_path;
}

// --- Producers

void Cache::send_cold(ColdCommand command) {
    // Without a queue there is no worker to run the command, so it is dropped and its waiter
    // released at once.
    if (!cold_queue_) {
        if (command.done) command.done->fire();
        return;
    }
    // A refused command has not been moved from, which is what lets it be handed to `run_directly`
    // below.
    if (cold_queue_->try_send(command) == ColdQueue::Sent::queued) return;
    // Deletions are never full: the worker has ended, so they run on their own.
    asio::co_spawn(cold_queue_->executor(), run_directly(weak_from_this(), blocking_, std::move(command)),
                   asio::detached);
}

// Returns false when the entry could not be queued; it has been moved from by then or is dropped,
// so the caller must count it as lost. `demote_idle` calls this with `hot_mutex_` held, so it must
// not take that lock itself.
bool Cache::enqueue_demotion(const Key& key, Entry entry, std::uint64_t revision, std::uint64_t generation,
                             std::uint64_t scope_generation, std::uint64_t key_generation) {
    auto root = current_cold_root();
    if (!root || !cold_queue_) return false;
    const std::uint64_t bytes = entry.body_size();
    // Counted before the send, because the worker may take the command and subtract these amounts
    // in `persist_cold` before `try_send` has returned. A refusal takes them back below.
    counters_.cold_queue_items.add(1);
    counters_.cold_queue_bytes.add(bytes);
    ColdCommand command{ColdCommand::Persist{ColdDraft{key, std::move(entry), std::move(*root), revision, generation,
                                                       scope_generation, key_generation}},
                        std::nullopt};
    if (cold_queue_->try_send(command) == ColdQueue::Sent::queued) return true;
    counters_.cold_queue_items.sub(1);
    counters_.cold_queue_bytes.sub(bytes);
    counters_.cold_queue_dropped.add();
    return false;
}

void Cache::enqueue_cold_delete(std::vector<fs::path> paths) {
    if (paths.empty()) return;
    send_cold(ColdCommand{ColdCommand::Delete{std::move(paths)}, std::nullopt});
}

// Queues an empty Delete as a marker. Commands run in order, so with two persists ahead of it the
// completion fires after both have been handled. The copy in the command shares its signal with
// the one returned.
Completion Cache::cold_barrier() {
    if (!cold_queue_) return Completion::done();
    Completion done;
    send_cold(ColdCommand{ColdCommand::Delete{}, done});
    return done;
}

asio::awaitable<bool> Cache::cold_drained(Clock::time_point deadline) {
    if (!cold_queue_) co_return true;
    // The copy keeps the queue alive during the wait, whatever happens to the cache.
    auto queue = cold_queue_;
    co_return co_await queue->wait_ended(deadline);
}

// --- The worker

asio::awaitable<void> Cache::cold_worker(std::weak_ptr<Cache> weak, std::shared_ptr<ColdQueue> queue,
                                         base::CancellationToken token) {
    // The ring wakes a worker idling in `wait` so that it looks at the token again; otherwise it
    // would sleep until the next command. Persists are stopped first, so none can be added once it
    // is awake.
    auto registration = token.on_cancel([queue] {
        queue->stop_persists();
        queue->ring();
    });
    for (;;) {
        std::optional<ColdCommand> command = queue->try_receive();
        if (!command) {
            if (token.is_cancelled()) {
                // False means a command was queued after `try_receive` found nothing; the loop
                // goes round to run it before ending.
                if (queue->end_if_empty()) co_return;
                continue;
            }
            if (weak.expired()) break;
            co_await queue->wait();
            continue;
        }
        auto self = weak.lock();
        if (!self) {
            // This command has already left the queue, so `abandon` below cannot reach its
            // completion.
            if (command->done) command->done->fire();
            break;
        }
        // Copied first because the command is moved into the handler. Firing after the catch
        // releases the waiter even when the work threw.
        const std::optional<Completion> done = command->done;
        try {
            // Awaited to its end before the next command is taken, which is what keeps deletions
            // behind the persists queued ahead of them.
            co_await self->handle_cold_command(std::move(*command));
        } catch (...) {
            self->counters_.cold_errors.add();
        }
        if (done) done->fire();
    }
    // Reached when the cache is gone; on cancellation the loop returns through `end_if_empty`
    // instead, after draining the queue.
    queue->abandon();
}

asio::awaitable<void> Cache::handle_cold_command(ColdCommand command) {
    if (auto* persist = std::get_if<ColdCommand::Persist>(&command.work)) {
        co_await persist_cold(std::move(persist->draft));
    } else if (auto* del = std::get_if<ColdCommand::Delete>(&command.work)) {
        co_await remove_files(std::move(del->paths));
    } else if (auto* clear = std::get_if<ColdCommand::Clear>(&command.work)) {
        if (blocking_ == nullptr) co_return;
        auto remove = [self = shared_from_this(), root = std::move(clear->root)] { return cold_fs::remove_tree(root); };
        const std::error_code ec = co_await blocking_->run(std::move(remove));
        if (ec) counters_.cold_errors.add();
    }
}

// Moves the body's bytes from the queued gauges, raised in `enqueue_demotion`, to the active one.
// The size is read up front because the draft is moved away.
asio::awaitable<void> Cache::persist_cold(ColdDraft draft) {
    const std::uint64_t bytes = draft.entry.body_size();
    counters_.cold_queue_items.sub(1);
    counters_.cold_queue_bytes.sub(bytes);
    counters_.cold_write_bytes_active.add(bytes);
    // Caught here rather than in the worker, so the active gauge is lowered and the collection
    // pass still runs after a failure.
    try {
        co_await persist_cold_inner(std::move(draft));
    } catch (...) {
        counters_.cold_errors.add();
    }
    counters_.cold_write_bytes_active.sub(bytes);
    co_await cold_gc_pass();
}

// --- Maintenance

asio::awaitable<void> Cache::maintenance_task(std::weak_ptr<Cache> weak, base::CancellationToken token) {
    // Starting at the present makes the first round run without a sleep; that is why the token is
    // also checked on the path that does not sleep.
    Clock::time_point next = Clock::now();
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (next > now) {
            if (!co_await base::sleep_unless_cancelled(next - now, token)) co_return;
        } else if (token.is_cancelled()) {
            co_return;
        }
        // Missed ticks are skipped, not caught up.
        const Clock::time_point after = Clock::now();
        // Moves `next` to the first tick after the present, on the same 5-second grid. With `next`
        // at 10 s and the time at 22 s, 12 / 5 gives 2, plus 1 is 3 periods, so `next` becomes 25
        // s. Exactly on time it advances by one period.
        if (next <= after) next += ((after - next) / kMaintenancePeriod + 1) * kMaintenancePeriod;
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->maintain();
    }
}

asio::awaitable<void> Cache::maintain() {
    demote_idle();
    co_await walk_cold_index();
    gc_banned(256);
}

void Cache::demote_idle() {
    const Settings settings = this->settings();
    if (!settings.cold_enabled || !(settings.cold_on_idle || settings.cold_on_age) || !cold_queue_) return;
    if (!cold_root_for(settings)) return;
    // Picks no more entries than there are free slots, so at most 16 a round. Other senders may
    // still take a slot first; the refusal is handled below.
    const std::size_t budget = cold_queue_->free_persist_slots();
    if (budget == 0) return;
    std::lock_guard lock(hot_mutex_);
    const Clock::time_point now = Clock::now();
    // Rounds down: 59.9 seconds count as 59 and do not meet a limit of 60. A time in the future
    // counts as 0 instead of wrapping round to a huge unsigned value.
    const auto whole_seconds = [&](Clock::time_point since) -> std::uint64_t {
        if (now <= since) return 0;
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
    };
    // Keys are collected first because removing entries inside the loop would disturb the map
    // being iterated.
    std::vector<Key> picked;
    for (const auto& [key, e] : hot_.entries) {
        if (picked.size() >= budget) break;
        const bool idle = settings.cold_on_idle && whole_seconds(e.last_access) >= settings.cold_after_seconds;
        const bool old = settings.cold_on_age && whole_seconds(e.resident_since) >= settings.cold_max_hot_seconds;
        if (idle || old) picked.push_back(key);
    }
    for (const Key& key : picked) {
        std::optional<Entry> e = hot_.remove(key);
        if (!e) continue;
        // Read under the same lock as the removal, so the generations belong to the moment the
        // entry left. If they change afterwards, `cold_draft_current` rejects the draft.
        const std::uint64_t scope_generation = hot_.scope_generation(e->scope);
        const std::uint64_t key_generation = hot_.key_generation(e->base_key);
        if (!enqueue_demotion(key, std::move(*e), hot_.revision, hot_.generation, scope_generation, key_generation)) {
            // The entry has already left the hot store, so a refused demotion amounts to an
            // eviction.
            counters_.evictions.add();
        }
    }
}

asio::awaitable<void> Cache::walk_cold_index() {
    // Sequence number of the last entry seen. Each batch starts past it, so no iterator is held
    // while the lock is released and the index may change. With 600 entries the batches hold 256,
    // 256 and 88, and an empty fourth ends the walk.
    std::uint64_t after = 0;
    for (;;) {
        std::vector<std::pair<std::uint64_t, Key>> batch;
        {
            std::lock_guard lock(cold_mutex_);
            // Ages saturate only for records stored with an age near the largest value.
            if (!cold_.may_saturate()) co_return;
            for (auto it = cold_.lru.upper_bound(after); it != cold_.lru.end() && batch.size() < kWalkBatch; ++it) {
                batch.emplace_back(it->first, it->second);
            }
        }
        if (batch.empty()) co_return;
        after = batch.back().first;
        std::vector<ColdEntry> removed;
        {
            const std::uint64_t now = now_ms();
            std::lock_guard lock(cold_mutex_);
            for (const auto& [sequence, key] : batch) {
                const ColdEntry* e = cold_.find(key);
                // Looked up again because the lock was released since the batch was read. Entries
                // with active reads are left in place for a later round.
                if (e == nullptr || e->active_reads > 0) continue;
                if (e->age_seconds(now) == UINT64_MAX) {
                    if (auto r = cold_.remove(key)) removed.push_back(std::move(*r));
                }
            }
        }
        counters_.expired.add(removed.size());
        delete_cold_entries(std::move(removed));
        co_await yield();
    }
}

// --- Cold garbage collection

asio::awaitable<void> Cache::cold_gc_task(std::weak_ptr<Cache> weak, base::CancellationToken token) {
    for (;;) {
        std::uint64_t interval = 0;
        {
            // The strong pointer ends with this block; held through the sleep, it would keep the
            // cache alive for the whole interval. Reading the setting every round lets a changed
            // interval apply from the next sleep.
            auto self = weak.lock();
            if (!self) co_return;
            interval = self->settings().cold_gc_interval_seconds;
        }
        if (!co_await base::sleep_unless_cancelled(base::saturating_seconds(interval), token)) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        co_await self->cold_gc_pass();
    }
}

asio::awaitable<ColdRemoval> Cache::cold_gc_pass() {
    const Settings settings = this->settings();
    if (!settings.cold_enabled) co_return ColdRemoval{};
    std::uint64_t bytes = 0, entries = 0;
    {
        std::lock_guard lock(cold_mutex_);
        bytes = cold_.bytes;
        entries = cold_.entries.size();
    }
    const ColdGcMarks marks = cold_gc_marks(settings.cold_max_bytes, settings.cold_max_entries);
    // Reaching either high mark is enough. With marks of 900 bytes and 90 entries, 900 bytes in 10
    // entries starts a removal, while 899 bytes in 89 entries does not.
    if (bytes < marks.bytes_high && entries < marks.entries_high) co_return ColdRemoval{};
    ColdSelection selection;
    selection.byte_target = marks.bytes_target;
    selection.entry_target = marks.entries_target;
    selection.limit = settings.cold_gc_max_delete;
    co_return co_await remove_cold_candidates(std::move(selection));
}

}  // namespace cache
