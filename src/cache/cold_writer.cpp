// The cold writer: one object's files written and committed into the cold index.
#include "base/saturating.h"
#include "cache/cache.h"
#include "cache/cold_fs.h"

namespace cache {

namespace {

namespace fs = std::filesystem;

// A value that `http::is_textual` rejects is treated as absent, so the object is still persisted,
// without that validator.
std::optional<std::string> textual(const std::optional<std::string>& value) {
    if (!value || !http::is_textual(*value)) return std::nullopt;
    return value;
}

}  // namespace

std::optional<fs::path> Cache::cold_root_for(const Settings& settings) const {
    if (!settings.cold_enabled || !data_dir_) return std::nullopt;
    return *data_dir_ / settings.cold_path;
}

void Cache::set_cold_hook(ColdHook hook) {
    std::lock_guard lock(hook_mutex_);
    cold_hook_ = std::move(hook);
}

void Cache::run_cold_hook(ColdStep step, const Key& key) const {
    ColdHook hook;
    {
        std::lock_guard lock(hook_mutex_);
        // Copied under the lock but called without it, so a hook may itself call `set_cold_hook`,
        // and a slow one does not block others.
        hook = cold_hook_;
    }
    if (hook) hook(step, key);
}

// Tells whether a draft may still go to disk: the hot store must have the revision and generations
// the draft was taken with, hold neither its key nor an incompatible variant, and no ban may cover
// it. `persist_cold_inner` asks before writing and again before the commit.
bool Cache::cold_draft_current(const ColdDraft& draft) {
    const Entry& e = draft.entry;
    {
        std::lock_guard lock(hot_mutex_);
        if (hot_.revision != draft.revision || hot_.generation != draft.generation) return false;
        // An entry under this key was stored after the draft left, so the draft is the older copy.
        if (hot_.entries.contains(draft.key)) return false;
        if (!incompatible_hot_variants(hot_, e.base_key, e.vary).empty()) return false;
        if (hot_.scope_generation(e.scope) != draft.scope_generation) return false;
        if (hot_.key_generation(e.base_key) != draft.key_generation) return false;
    }
    return !hot_entry_banned(draft.key, e);
}

// The worker awaits this directly instead of queueing a Delete. The files are thus dealt with
// before its next command, and a later persist of the same key cannot lose its new files to a late
// removal.
asio::awaitable<void> Cache::remove_files(std::vector<fs::path> paths) {
    if (paths.empty() || blocking_ == nullptr) co_return;
    auto remove = [paths = std::move(paths)] {
        for (const fs::path& p : paths) cold_fs::remove_file(p);
    };
    co_await blocking_->run(std::move(remove));
}

asio::awaitable<void> Cache::persist_cold_inner(ColdDraft draft) {
    if (blocking_ == nullptr) co_return;
    // 1. Still current.
    if (!cold_draft_current(draft)) co_return;
    // Refers into `draft`, which lives in the coroutine frame, so it stays valid across the awaits
    // as long as the draft is not moved from.
    const Entry& e = draft.entry;
    // 2. Header fields as text pairs.
    auto pairs = cold_header_pairs(*e.headers);
    if (!pairs) {
        counters_.cold_errors.add();
        co_return;
    }
    // 3. The cold tier as it is configured now.
    const Settings settings = this->settings();
    const auto root = cold_root_for(settings);
    // If the tier was switched off or its path changed since the demotion, the draft is dropped
    // rather than written under a directory that is no longer configured.
    if (!root || *root != draft.root) co_return;
    // 4. Names.
    const std::string hex = key_hex(draft.key);
    const ColdPaths paths = cold_paths(draft.root, draft.key);
    // 5. The shard directory.
    auto self = shared_from_this();
    const Key key = draft.key;
    auto make_shard = [self, key, shard = paths.body.parent_path()] {
        self->run_cold_hook(ColdStep::create_shard, key);
        // The `cold_fs` calls here yield a true value on failure, hence the negation; both
        // closures return true for success.
        return !cold_fs::make_directories(shard);
    };
    if (!co_await blocking_->run(std::move(make_shard))) {
        counters_.cold_errors.add();
        co_return;
    }
    // 6.-7. The metadata document.
    const Body body = e.body ? e.body : std::make_shared<const std::string>();
    ColdFile file;
    file.key = hex;
    file.base_key = key_hex(e.base_key);
    file.vary = e.vary;
    file.revision = draft.revision;
    file.scope = e.scope;
    file.scheme = e.scheme;
    file.authority = e.authority;
    file.domain = e.domain;
    file.path = e.path;
    file.target = e.target;
    file.tags = e.tags;
    file.created_at_ms = to_ms(e.created_at);
    file.headers = std::move(*pairs);
    file.body_file = hex + ".body";
    file.body_bytes = body->size();
    file.body_sha256 = body_sha256(*body);
    file.stored_at_ms = now_ms();
    // One reading serves both ages, so they describe the same instant. They are saved as whole
    // seconds because steady clock readings mean nothing after a restart.
    const MonoTime mono = std::chrono::steady_clock::now();
    file.age_at_store_seconds = e.age(mono).whole_seconds();
    file.resident_age_at_store_seconds = hot_resident_age(e, mono).whole_seconds();
    file.ttl = e.ttl;
    file.stale_while_revalidate = e.stale_while_revalidate;
    file.stale_if_error = e.stale_if_error;
    file.must_revalidate = e.must_revalidate;
    file.proxy_revalidate = e.proxy_revalidate;
    file.origin_etag = textual(e.origin_etag);
    file.origin_last_modified = textual(e.origin_last_modified);
    file.last_access_ms = now_ms();
    file.hits = e.hits;
    file.transformed = e.transformed;
    file.skip_compression = e.skip_compression;
    file.requires_revalidation = e.requires_revalidation;
    auto text = std::make_shared<const std::string>(render_cold_file(file));

    // 8. Body, metadata, then the renames: a metadata file under its final name always follows
    // a complete body.
    auto write_pair = [self, key, body, text, paths]() -> bool {
        self->run_cold_hook(ColdStep::write_body, key);
        if (cold_fs::write_file(paths.body_tmp, *body)) return false;
        self->run_cold_hook(ColdStep::write_json, key);
        if (cold_fs::write_file(paths.json_tmp, *text)) return false;
        // Both temporaries are fully written before the first rename, so a failed write leaves
        // files already under the final names untouched.
        self->run_cold_hook(ColdStep::rename_body, key);
        if (cold_fs::move_file(paths.body_tmp, paths.body)) return false;
        self->run_cold_hook(ColdStep::rename_json, key);
        return !cold_fs::move_file(paths.json_tmp, paths.json);
    };
    if (!co_await blocking_->run(std::move(write_pair))) {
        std::vector<fs::path> temporaries{paths.body_tmp, paths.json_tmp};
        co_await remove_files(std::move(temporaries));
        counters_.cold_errors.add();
        co_return;
    }
    // 9. Nothing made it stale meanwhile.
    if (!cold_draft_current(draft)) {
        std::vector<fs::path> written{paths.body, paths.json};
        co_await remove_files(std::move(written));
        co_return;
    }
    // 10. Commit.
    const std::uint64_t size = base::saturating_add(text->size(), body->size());
    // Paths are only collected while the index is locked; the removal comes after the lock is
    // released, so file work does not hold up lookups.
    std::vector<fs::path> obsolete;
    // Skips the names just written: an earlier copy of the same key can have the same paths, and
    // deleting those would remove the new files.
    const auto drop = [&](ColdEntry&& old) {
        if (old.json_path != paths.json) obsolete.push_back(std::move(old.json_path));
        if (old.body_path != paths.body) obsolete.push_back(std::move(old.body_path));
    };
    {
        std::lock_guard lock(cold_mutex_);
        // Taken out first so that the old copy's bytes and entry do not count against the limits
        // below.
        if (auto old = cold_.remove(draft.key)) drop(std::move(*old));
        // An object larger than the whole limit could not fit even in an empty index. Its own
        // files are given up here, before the loop below would evict everything for it.
        if (size > settings.cold_max_bytes) {
            obsolete.push_back(paths.json);
            obsolete.push_back(paths.body);
        } else {
            for (const Key& k : incompatible_cold_variants(cold_, e.base_key, e.vary)) {
                if (auto old = cold_.remove(k)) drop(std::move(*old));
            }
            // Evicts from the front of the lru until the new entry fits. With a limit of 1000
            // bytes, 950 in use and 100 to add, removing an entry of 80 leaves 870, and 970 fits.
            // The count uses >= because the new entry is not in yet: at a limit of 10, ten entries
            // become nine. The empty check ends the loop when the entry limit is 0.
            while (!cold_.lru.empty() && (cold_.entries.size() >= settings.cold_max_entries ||
                                          base::saturating_add(cold_.bytes, size) > settings.cold_max_bytes)) {
                // A copy, because `remove` takes away the lru element the key is read from.
                const Key victim = cold_.lru.begin()->second;
                if (auto old = cold_.remove(victim)) {
                    obsolete.push_back(std::move(old->json_path));
                    obsolete.push_back(std::move(old->body_path));
                    counters_.cold_evictions.add();
                }
            }
            ColdEntry c;
            c.key = draft.key;
            c.base_key = e.base_key;
            c.vary = e.vary;
            c.revision = draft.revision;
            c.scope = e.scope;
            c.scheme = e.scheme;
            c.authority = e.authority;
            c.domain = e.domain;
            c.path = e.path;
            c.target = e.target;
            c.tags = e.tags;
            c.created_at = e.created_at;
            c.headers = e.headers;
            c.body_path = paths.body;
            c.json_path = paths.json;
            c.body_bytes = file.body_bytes;
            c.body_sha256 = file.body_sha256;
            c.stored_at = now_ms();
            c.last_access = c.stored_at;
            c.size = size;
            c.age_at_store_seconds = file.age_at_store_seconds;
            c.resident_age_at_store_seconds = file.resident_age_at_store_seconds;
            c.ttl = e.ttl;
            c.stale_while_revalidate = e.stale_while_revalidate;
            c.stale_if_error = e.stale_if_error;
            c.must_revalidate = e.must_revalidate;
            c.proxy_revalidate = e.proxy_revalidate;
            c.origin_etag = file.origin_etag;
            c.origin_last_modified = file.origin_last_modified;
            c.transformed = e.transformed;
            c.skip_compression = e.skip_compression;
            c.requires_revalidation = e.requires_revalidation;
            c.hits = e.hits;
            ColdEntry& placed = cold_.place(draft.key, std::move(c));
            // The sequence is known only once the entry has been placed, so it is recorded here,
            // still under the lock.
            placed.created_sequence = placed.sequence;
            counters_.hot_demotions.add();
        }
    }
    // 11. Files the commit made obsolete.
    co_await remove_files(std::move(obsolete));
}

}  // namespace cache
