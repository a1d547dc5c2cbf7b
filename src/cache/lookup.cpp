// The tiered lookup, cold reads and the revalidation snapshots.
#include <cstdio>

#include "base/saturating.h"
#include "cache/cache.h"
#include "http/header_names.h"

namespace cache {

namespace {

using Clock = std::chrono::steady_clock;

// The whole file when it holds exactly `bytes` bytes whose digest is `sha256`.
std::optional<std::string> read_checked(const std::filesystem::path& path, std::uint64_t bytes,
                                        const std::string& sha256) {
    std::error_code ec;
    // The size is compared before the file is opened, so a file of the wrong length costs neither
    // a buffer nor a digest. The error code must be tested too, since a failed call also returns a
    // number.
    if (std::filesystem::file_size(path, ec) != bytes || ec) return std::nullopt;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::nullopt;
    std::string out;
    out.resize(static_cast<std::size_t>(bytes));
    const std::size_t n = bytes == 0 ? 0 : std::fread(out.data(), 1, out.size(), f);
    char extra;
    // One more byte is asked for after the body. Getting it means the file is longer than
    // recorded, for instance because it grew after the size check.
    const bool longer = std::fread(&extra, 1, 1, f) == 1;
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed || longer || n != bytes) return std::nullopt;
    if (body_sha256(out) != sha256) return std::nullopt;
    return out;
}

}  // namespace

// Takes over a read that begin_cold_read has already counted in active_reads; the guard adds only
// the byte gauge. Build it right after a successful begin_cold_read, or that count is never taken
// back. The weak pointer keeps a pending read from prolonging the cache's life.
ColdReadGuard::ColdReadGuard(std::weak_ptr<Cache> cache, Key key, std::uint64_t created_sequence, std::uint64_t bytes)
    : cache_(std::move(cache)), key_(key), created_sequence_(created_sequence), bytes_(bytes) {
    if (auto c = cache_.lock()) c->counters_.cold_read_bytes_active.add(bytes_);
}

// Runs on each way out of the owning block, also when a suspended coroutine is destroyed. If the
// cache is gone, there are no counts left to correct.
ColdReadGuard::~ColdReadGuard() {
    if (auto c = cache_.lock()) {
        c->counters_.cold_read_bytes_active.sub(bytes_);
        c->end_cold_read(key_, created_sequence_);
    }
}

void Cache::end_cold_read(const Key& key, std::uint64_t created_sequence) {
    std::lock_guard lock(cold_mutex_);
    auto it = cold_.entries.find(key);
    // The entry may have been removed during the read, or replaced by a newer one under the same
    // key. The sequence check keeps this read from lowering the newer entry's count.
    if (it != cold_.entries.end() && it->second.created_sequence == created_sequence && it->second.active_reads > 0) {
        --it->second.active_reads;
    }
}

bool Cache::drop_banned_cold(const Ticket& ticket) {
    // Without bans the cold lock is not taken at all.
    if (ban_count_.load(std::memory_order_acquire) == 0) return false;
    std::optional<ColdEntry> removed;
    {
        std::lock_guard lock(cold_mutex_);
        const auto key = matching_cold_key(cold_, ticket);
        if (key && cold_entry_banned(*key, *cold_.find(*key))) removed = cold_.remove(*key);
    }
    if (!removed) return false;
    // The entry left the index under the lock, so later lookups no longer find it; its deletion
    // then runs with cold_mutex_ released.
    delete_cold_entry(std::move(*removed));
    return true;
}

std::optional<ColdEntry> Cache::begin_cold_read(const Ticket& ticket, bool require_usable) {
    // Finds, checks and marks the entry under one hold of the lock. get_tiered passes
    // require_usable as true and gets nothing for a record that must be revalidated;
    // revalidation_tiered passes false and also accepts stale ones.
    std::lock_guard lock(cold_mutex_);
    const auto key = matching_cold_key(cold_, ticket);
    if (!key) return std::nullopt;
    ColdEntry& r = cold_.entries.find(*key)->second;
    if (r.revision != ticket->revision || r.scope != ticket->scope) return std::nullopt;
    const std::uint64_t now = now_ms();
    const std::uint64_t age = r.age_seconds(now);
    if (require_usable) {
        const CacheState state = cache_state(age, r.ttl, r.stale_while_revalidate, r.must_revalidate,
                                             r.proxy_revalidate, r.requires_revalidation, ticket->request_headers);
        if (state == CacheState::must_revalidate) return std::nullopt;
    } else if (age == UINT64_MAX) {
        return std::nullopt;
    }
    if (!cold_.touch(*key, r)) return std::nullopt;
    r.last_access = now;
    // Raised only after every check has passed, so the returns above leave nothing to undo. The
    // caller's ColdReadGuard lowers it again.
    r.active_reads = base::saturating_add(r.active_reads, 1);
    // The caller works on its own record while suspended, as the entry in the index may change or
    // vanish once the lock is released.
    return r.clone();
}

asio::awaitable<std::optional<std::shared_ptr<const std::string>>> Cache::read_cold_body(const ColdEntry& record) {
    // The path, size and digest are copied into the closure, so the blocking job holds no
    // reference to the record.
    auto read = [path = record.body_path, bytes = record.body_bytes, sha = record.body_sha256] {
        return read_checked(path, bytes, sha);
    };
    std::optional<std::string> body;
    if (blocking_ != nullptr) body = co_await blocking_->run(std::move(read));
    if (!body) {
        counters_.cold_errors.add();
        std::optional<ColdEntry> gone;
        {
            std::lock_guard lock(cold_mutex_);
            auto it = cold_.entries.find(record.key);
            // An entry stored under this key while the read was under way has another sequence and
            // stays; only the record whose body failed is dropped.
            if (it != cold_.entries.end() && it->second.created_sequence == record.created_sequence) {
                gone = cold_.remove(record.key);
            }
        }
        if (gone) delete_cold_entry(std::move(*gone));
        co_return std::nullopt;
    }
    co_return std::make_shared<const std::string>(std::move(*body));
}

asio::awaitable<std::optional<Hit>> Cache::get_tiered(Ticket ticket, const Settings& settings) {
    if (auto hit = get_hot(ticket, false)) co_return hit;
    // Every exit below that yields no hit goes through here, so a lookup counts at most one miss
    // at this level.
    const auto miss = [&] {
        counters_.misses.add();
        return std::optional<Hit>();
    };
    if (!ticket_current(ticket)) co_return miss();
    if (drop_banned_cold(ticket)) co_return miss();
    std::optional<ColdEntry> record = begin_cold_read(ticket, true);
    if (!record) co_return miss();
    std::optional<Hit> result;
    {
        ColdReadGuard guard(weak_from_this(), record->key, record->created_sequence, record->body_bytes);
        auto body = co_await read_cold_body(*record);
        if (!body) co_return miss();
        // The read suspended this coroutine without holding a lock, so the ticket may have become
        // outdated since the check above.
        if (!ticket_current(ticket)) co_return miss();
        const std::uint64_t now = now_ms();
        // Age and state are worked out again because the read took time: a record 59 seconds old
        // at begin_cold_read can be past a ttl of 60 by now.
        const std::uint64_t age = record->age_seconds(now);
        const CacheState state =
            cache_state(age, record->ttl, record->stale_while_revalidate, record->must_revalidate,
                        record->proxy_revalidate, record->requires_revalidation, ticket->request_headers);
        if (state == CacheState::must_revalidate) co_return miss();
        const Clock::time_point mono = Clock::now();
        Entry e;
        e.headers = record->headers;
        e.vary = record->vary;
        e.scope = record->scope;
        e.scheme = record->scheme;
        e.authority = record->authority;
        e.domain = record->domain;
        e.path = record->path;
        e.target = record->target;
        e.tags = record->tags;
        e.created_at = record->created_at;
        e.origin_etag = record->origin_etag;
        e.origin_last_modified = record->origin_last_modified;
        e.ttl = record->ttl;
        e.stale_while_revalidate = record->stale_while_revalidate;
        e.stale_if_error = record->stale_if_error;
        e.must_revalidate = record->must_revalidate;
        e.proxy_revalidate = record->proxy_revalidate;
        e.transformed = record->transformed;
        e.skip_compression = record->skip_compression;
        e.requires_revalidation = record->requires_revalidation;
        // Copies the pointer, not the bytes: the hot entry and the hit returned below share one
        // body.
        e.body = *body;
        e.base_key = record->base_key;
        // The instants start afresh on the monotonic clock, so the time the record has already
        // lived is carried in age_at_store and resident_age_at_store. A record 40 seconds old
        // starts with an age of 40, not 0.
        e.stored_instant = e.last_access = e.resident_since = mono;
        e.age_at_store = Duration{age, 0};
        const std::uint64_t resident = record->resident_seconds(now);
        e.resident_age_at_store = Duration{resident, 0};
        e.hits = base::saturating_add(record->hits, 1);
        e.size =
            accounted_size((*body)->size(), *e.headers, e.scope, e.scheme, e.authority, e.domain, e.target, e.tags);
        // These copies are taken before e is moved into insert_inner; reading e afterwards would
        // find moved-from members.
        const std::uint64_t hits = e.hits;
        const bool transformed = e.transformed, skip = e.skip_compression;
        SharedHeaders headers = e.headers;
        const std::string scope = e.scope, domain = e.domain;
        if (!insert_inner(ticket, std::move(e), settings, false)) co_return miss();
        {
            std::lock_guard lock(hot_mutex_);
            if (DomainCounters* row = hot_.domain(scope, domain)) {
                row->saved_body_bytes = base::saturating_add(row->saved_body_bytes, record->body_bytes);
            }
        }
        // The hit is counted only once the insertion has succeeded; a refused insertion has
        // already returned as a miss.
        counters_.hits.add();
        counters_.cold_hits.add();
        counters_.cold_promotions.add();
        result =
            make_hit(std::move(headers), std::move(*body), transformed, skip, age, record->ttl, hits, resident, state);
    }
    co_return result;
}

// --- Revalidation snapshots

std::optional<Revalidation> Cache::revalidation(const Ticket& ticket) {
    // One hold of the lock covers the sweep, the ticket check, the match and the copying, so the
    // snapshot describes a single state of the entry.
    std::lock_guard lock(hot_mutex_);
    const Clock::time_point now = Clock::now();
    if (const std::uint64_t n = hot_.sweep(now)) counters_.expired.add(n);
    if (!ticket_current_locked(*ticket)) return std::nullopt;
    const auto key = matching_hot_key(hot_, ticket);
    if (!key) return std::nullopt;
    const Entry& e = hot_.entries.find(*key)->second;
    if (hot_entry_banned(*key, e)) {
        // Ends the life of the entry that e refers to, so e must not be used after this.
        hot_.remove(*key);
        return std::nullopt;
    }
    Revalidation r;
    r.headers = e.headers;
    r.resident_age = hot_resident_age(e, now);
    r.origin_etag = e.origin_etag;
    r.origin_last_modified = e.origin_last_modified;
    r.body = e.body;
    r.hits = e.hits;
    r.key = *key;
    r.age = e.age(now).whole_seconds();
    r.ttl = e.ttl;
    r.stale_if_error = e.stale_if_error;
    r.transformed = e.transformed;
    r.skip_compression = e.skip_compression;
    // The comparison is strict and uses whole seconds: with a ttl of 60, an age of 59.9 seconds
    // counts as 59 and is fresh, while 60 is not.
    r.fresh = r.age < r.ttl && !e.requires_revalidation;
    r.must_revalidate = e.must_revalidate;
    r.proxy_revalidate = e.proxy_revalidate;
    r.requires_revalidation = e.requires_revalidation;
    return r;
}

// Follows the order of get_tiered, but stale records qualify and nothing is promoted to the hot
// store. The record's hits are passed on unchanged, and no hit or miss is counted here.
asio::awaitable<std::optional<Revalidation>> Cache::revalidation_tiered(Ticket ticket) {
    if (auto r = revalidation(ticket)) co_return r;
    if (!ticket_current(ticket)) co_return std::nullopt;
    if (drop_banned_cold(ticket)) co_return std::nullopt;
    std::optional<ColdEntry> record = begin_cold_read(ticket, false);
    if (!record) co_return std::nullopt;
    std::optional<Revalidation> result;
    {
        ColdReadGuard guard(weak_from_this(), record->key, record->created_sequence, record->body_bytes);
        auto body = co_await read_cold_body(*record);
        if (!body) co_return std::nullopt;
        // Checked again because the ticket may have become outdated during the read.
        if (!ticket_current(ticket)) co_return std::nullopt;
        const std::uint64_t now = now_ms();
        Revalidation r;
        r.headers = record->headers;
        r.resident_age = Duration{record->resident_seconds(now), 0};
        r.origin_etag = record->origin_etag;
        r.origin_last_modified = record->origin_last_modified;
        r.body = std::move(*body);
        r.hits = record->hits;
        r.key = record->key;
        r.age = record->age_seconds(now);
        r.ttl = record->ttl;
        r.stale_if_error = record->stale_if_error;
        r.transformed = record->transformed;
        r.skip_compression = record->skip_compression;
        r.fresh = r.age < r.ttl && !record->requires_revalidation;
        r.must_revalidate = record->must_revalidate;
        r.proxy_revalidate = record->proxy_revalidate;
        r.requires_revalidation = record->requires_revalidation;
        result = std::move(r);
    }
    co_return result;
}

}  // namespace cache
