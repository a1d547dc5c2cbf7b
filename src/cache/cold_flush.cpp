// The shutdown flush of the hot tier to the cold tier.
#include "cache/cache.h"

namespace cache {

using Clock = std::chrono::steady_clock;

asio::awaitable<Cache::Flushed> Cache::flush_hot_to_cold(Clock::time_point deadline) {
    co_return co_await flush_hot_to_cold_inner(false, deadline);
}

asio::awaitable<Cache::Flushed> Cache::flush_hot_to_cold_for_update(Clock::time_point deadline) {
    co_return co_await flush_hot_to_cold_inner(true, deadline);
}

// Moves objects one at a time, least recently used first, until the hot tier is empty or the
// deadline has passed. Only the latter clears `finished`.
asio::awaitable<Cache::Flushed> Cache::flush_hot_to_cold_inner(bool force, Clock::time_point deadline) {
    Flushed flushed;
    const Settings settings = this->settings();
    auto root = cold_root_for(settings);
    if (!root || blocking_ == nullptr) co_return flushed;
    // The update path passes force and so ignores this setting, but it still needs a cold root and
    // the blocking pool.
    if (!force && !settings.cold_on_shutdown) co_return flushed;
    for (;;) {
        ColdDraft draft;
        {
            std::lock_guard lock(hot_mutex_);
            if (hot_.lru.empty()) co_return flushed;
            // Checked before each object: the one being written when the time runs out finishes.
            if (Clock::now() >= deadline) {
                flushed.finished = false;
                co_return flushed;
            }
            const Key key = hot_.lru.begin()->second;
            // Taken out before the write, so every round shrinks the tier and the loop ends even
            // if writes fail. The revision and generations are read under the same lock and so
            // belong to the moment of removal.
            std::optional<Entry> e = hot_.remove(key);
            draft.key = key;
            draft.root = *root;
            draft.revision = hot_.revision;
            draft.generation = hot_.generation;
            draft.scope_generation = hot_.scope_generation(e->scope);
            draft.key_generation = hot_.key_generation(e->base_key);
            draft.entry = std::move(*e);
        }
        try {
            co_await persist_cold_inner(std::move(draft));
        } catch (...) {
            // A failed write is counted and the flush goes on with the next object.
            counters_.cold_errors.add();
        }
        ++flushed.moved;
    }
}

}  // namespace cache
