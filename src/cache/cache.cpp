/*
 * Holds the synchronous core of the two-tier response cache: issuing tickets, hot lookups,
 * admission with eviction, removal and tallies. A ticket records the store's revision and
 * generations at its issue; get_hot and insert_inner compare them again under the hot mutex, so a
 * change to any of them in between makes the ticket useless. insert_inner places an object in the
 * hot store, offers evicted ones for demotion and then clears superseded cold copies. Cold records
 * are taken out under the cold mutex, and their files are queued for deletion after it is
 * released.
 */
#include "cache/cache.h"

#include <fstream>

#include "base/ascii.h"
#include "base/number_text.h"
#include "base/saturating.h"
#include "http/header_names.h"
#include "model/config/host_names.h"

namespace cache {

namespace {

using Clock = std::chrono::steady_clock;

MatchSubject subject_of(const Key& key, const Entry& e) {
    return MatchSubject{key, e.base_key, e.scope, e.scheme, e.authority, e.domain, e.target, e.tags};
}

MatchSubject subject_of(const Key& key, const ColdEntry& e) {
    return MatchSubject{key, e.base_key, e.scope, e.scheme, e.authority, e.domain, e.target, e.tags};
}

}  // namespace

std::shared_ptr<Cache> Cache::create(std::uint64_t revision, std::optional<std::filesystem::path> data_dir,
                                     Settings settings, base::BlockingPool& blocking) {
    return std::make_shared<Cache>(revision, std::move(data_dir), std::move(settings), &blocking);
}

std::shared_ptr<Cache> Cache::create(std::uint64_t revision, Settings settings) {
    return std::make_shared<Cache>(revision, std::nullopt, std::move(settings), nullptr);
}

// The initializers run in the order the members are declared, so passes_ reads settings_ once it
// is filled; the settings parameter is already moved from by then.
Cache::Cache(std::uint64_t revision, std::optional<std::filesystem::path> data_dir, Settings settings,
             base::BlockingPool* blocking)
    : data_dir_(std::move(data_dir)),
      blocking_(blocking),
      revision_(revision),
      settings_(std::move(settings)),
      fill_permits_(base::Semaphore::create(kFillPermits)),
      passes_(settings_.max_entries),
      purge_signal_(base::Broadcast::create()) {
    hot_.revision = revision;
    hot_.passes = &passes_;
    cold_.passes = &passes_;
}

// The worker holds the queue: waking it lets it find the cache gone and end.
Cache::~Cache() {
    if (cold_queue_) cold_queue_->ring();
}

void Cache::configure(Settings settings) {
    passes_.set_limit(settings.max_entries);
    std::lock_guard lock(settings_mutex_);
    settings_ = std::move(settings);
}

Settings Cache::settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
}

// Checks the tiers one after the other, each under its own mutex, so the answer is no joint
// snapshot: objects may change between the two checks.
bool Cache::consistent() {
    {
        std::lock_guard lock(hot_mutex_);
        if (!hot_.consistent()) return false;
    }
    std::lock_guard lock(cold_mutex_);
    return cold_.consistent();
}

std::size_t Cache::hot_entries() {
    std::lock_guard lock(hot_mutex_);
    return hot_.entries.size();
}

std::size_t Cache::cold_entries() {
    std::lock_guard lock(cold_mutex_);
    return cold_.entries.size();
}

// --- Tickets

std::optional<Ticket> Cache::ticket_scoped(std::uint64_t revision, std::string_view scope, std::string_view scheme,
                                           std::string_view authority, std::string_view target,
                                           const http::Headers& request) {
    return ticket_keyed(base_key(revision, scope, scheme, authority, target), revision, scope, scheme, authority,
                        target, request);
}

std::optional<Ticket> Cache::ticket_keyed(const Key& key, std::uint64_t revision, std::string_view scope,
                                          std::string_view scheme, std::string_view authority, std::string_view target,
                                          const http::Headers& request) {
    if (target.size() > 8192 || scope.size() > 64) return std::nullopt;
    auto t = std::make_shared<TicketData>();
    if (auto host = config::request_host(authority)) {
        t->domain = std::move(*host);
    } else {
        t->domain = std::string(authority.substr(0, 253));
    }
    // Without a query, find gives npos and substr takes the whole target. For "/a?b=1" the path is
    // "/a"; it is cut at 512 bytes, while target below keeps everything.
    const std::size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    t->path = std::string(path.substr(0, 512));
    t->scope = std::string(scope);
    t->scheme = base::to_lower_ascii(scheme);
    t->authority = base::to_lower_ascii(authority);
    t->target = std::string(target);
    t->base_key = key;
    t->request_headers = request;
    t->revision = revision;
    {
        // The revision test and the three generations share one lock, so no change can fall
        // between them and leave a ticket with a mix of old and new numbers.
        std::lock_guard lock(hot_mutex_);
        if (hot_.revision != revision) return std::nullopt;
        t->generation = hot_.generation;
        t->scope_generation = hot_.scope_generation(t->scope);
        t->key_generation = hot_.key_generation(t->base_key);
    }
    t->issued_at = std::chrono::system_clock::now();
    return Ticket{std::move(t)};
}

// Needs hot_mutex_ held. That mutex is not recursive, so code already inside it must call this and
// not ticket_current. One differing number is enough to make the ticket outdated.
bool Cache::ticket_current_locked(const TicketData& t) const {
    return hot_.revision == t.revision && hot_.generation == t.generation &&
           hot_.scope_generation(t.scope) == t.scope_generation && hot_.key_generation(t.base_key) == t.key_generation;
}

bool Cache::ticket_current(const Ticket& ticket) const {
    std::lock_guard lock(hot_mutex_);
    return ticket_current_locked(*ticket);
}

// --- BAN test

bool Cache::banned(const MatchSubject& subject, std::chrono::system_clock::time_point created,
                   const std::vector<BanRule>& rules, std::chrono::system_clock::time_point now) const {
    // Path selectors compare routed targets: the object's is worked out once for all the rules.
    const std::optional<RoutedTarget> routed =
        subject.routed == nullptr ? routed_target(subject.target) : std::optional<RoutedTarget>();
    // The copy points at the local routed, so it must not outlive this call. A subject that brings
    // its own routed target keeps it.
    MatchSubject routed_subject = subject;
    if (routed_subject.routed == nullptr) routed_subject.routed = &routed;
    for (const BanRule& rule : rules) {
        if (rule.applies(routed_subject, created, now)) return true;
    }
    return false;
}

// Tests the count first, so lookups without rules skip fetching the rule list. The counter goes up
// once for a banned object however many rules match, because banned stops at the first.
bool Cache::hot_entry_banned(const Key& key, const Entry& entry) {
    if (ban_count_.load(std::memory_order_acquire) == 0) return false;
    const auto rules = active_bans();
    if (!banned(subject_of(key, entry), entry.created_at, rules, std::chrono::system_clock::now())) return false;
    counters_.ban_matches.add();
    return true;
}

bool Cache::cold_entry_banned(const Key& key, const ColdEntry& entry) {
    if (ban_count_.load(std::memory_order_acquire) == 0) return false;
    const auto rules = active_bans();
    if (!banned(subject_of(key, entry), entry.created_at, rules, std::chrono::system_clock::now())) return false;
    counters_.ban_matches.add();
    return true;
}

// --- Hot lookup

Hit Cache::make_hit(SharedHeaders headers, Body body, bool transformed, bool skip_compression, std::uint64_t age,
                    std::uint64_t ttl, std::uint64_t hits, std::uint64_t resident, CacheState state) {
    http::Headers head = *headers;
    head.set(http::Token::age, base::decimal_text(age));
    Hit hit;
    // The body is used here before the next line moves it; swapping the two would hand
    // stored_response a moved-from body.
    hit.response = stored_response(std::move(head), body, transformed, skip_compression);
    hit.body = std::move(body);
    hit.hits = hits;
    // The subtraction is unsigned, so the test keeps a stale object from wrapping: ttl 60 at age
    // 45 leaves 15, at age 70 it leaves 0.
    hit.ttl_remaining = ttl > age ? ttl - age : 0;
    hit.resident_age = resident;
    hit.transformed = transformed;
    hit.stale = state == CacheState::stale_while_revalidate || state == CacheState::stale_allowed;
    hit.stale_while_revalidate_hit = state == CacheState::stale_while_revalidate;
    return hit;
}

std::optional<Hit> Cache::get_hot(const Ticket& ticket, bool count_miss) {
    const auto miss = [&]() -> std::optional<Hit> {
        if (count_miss) counters_.misses.add();
        return std::nullopt;
    };
    // Filled under the hot mutex and used after its release, so building the response does not
    // hold up other users of the store.
    SharedHeaders headers;
    Body body;
    std::uint64_t age = 0, ttl = 0, hits = 0, resident = 0;
    bool transformed = false, skip = false;
    CacheState state = CacheState::fresh;
    {
        std::unique_lock lock(hot_mutex_);
        const Clock::time_point now = Clock::now();
        if (const std::uint64_t n = hot_.sweep(now)) counters_.expired.add(n);
        // An outdated ticket returns nothing without counting a miss, even with count_miss set.
        if (!ticket_current_locked(*ticket)) return std::nullopt;
        const auto key = matching_hot_key(hot_, ticket);
        if (!key) {
            lock.unlock();
            return miss();
        }
        // matching_hot_key found the key under this same lock, so find needs no end test. The
        // removal below ends the life of e, and that branch returns without touching it again.
        Entry& e = hot_.entries.find(*key)->second;
        if (hot_entry_banned(*key, e)) {
            hot_.remove(*key);
            lock.unlock();
            return miss();
        }
        age = e.age(now).whole_seconds();
        state = cache_state(age, e.ttl, e.stale_while_revalidate, e.must_revalidate, e.proxy_revalidate,
                            e.requires_revalidation, ticket->request_headers);
        // Unlike a banned object, one that must be revalidated stays in the store: it is only
        // withheld from this request, and its hits and last_access stay as they were.
        if (state == CacheState::must_revalidate) {
            lock.unlock();
            return miss();
        }
        e.hits = base::saturating_add(e.hits, 1);
        e.last_access = now;
        headers = e.headers;
        body = e.body;
        ttl = e.ttl;
        hits = e.hits;
        resident = hot_resident_age(e, now).whole_seconds();
        transformed = e.transformed;
        skip = e.skip_compression;
        if (DomainCounters* row = hot_.domain(e.scope, e.domain)) {
            row->saved_body_bytes = base::saturating_add(row->saved_body_bytes, e.body_size());
        }
        hot_.touch(*key, e);
    }
    counters_.hits.add();
    return make_hit(std::move(headers), std::move(body), transformed, skip, age, ttl, hits, resident, state);
}

// --- Admission

bool Cache::insert_inner(const Ticket& ticket, Entry entry, const Settings& settings, bool count_store) {
    // Set first, because variant_key and the BAN test below both read it from the entry.
    entry.base_key = ticket->base_key;
    const Key key = variant_key(entry.base_key, entry.vary, ticket->request_headers);
    if (hot_entry_banned(key, entry)) return false;
    if (entry.size > settings.max_bytes) return false;
    const Clock::time_point now = Clock::now();
    if (!entry.requires_revalidation && entry.age(now).saturated()) return false;
    std::vector<ColdEntry> obsolete;
    // The cold copies of this key and of variants the new object makes incompatible go too.
    const std::vector<std::string> vary = entry.vary;
    {
        std::lock_guard lock(hot_mutex_);
        // Tested under the lock that also covers place, so a ticket that became outdated while the
        // answer was on its way stores nothing and removes nothing.
        if (!ticket_current_locked(*ticket)) return false;
        for (const Key& k : incompatible_hot_variants(hot_, entry.base_key, entry.vary)) hot_.remove(k);
        // The copy being replaced leaves first, so it does not count against the limits in the
        // loop below.
        hot_.remove(key);
        if (const std::uint64_t n = hot_.sweep(now)) counters_.expired.add(n);
        const bool demote = settings.cold_enabled && settings.cold_on_lru;
        // Makes room before placing: with max_entries 3 and 3 objects held, one leaves and the new
        // one makes 3 again. With max_bytes 1000, 900 held and a new size of 200, objects leave
        // until at most 800 are held. The saturating sum keeps an overflow from looking small.
        while (!hot_.lru.empty() && (hot_.entries.size() >= settings.max_entries ||
                                     base::saturating_add(hot_.bytes, entry.size) > settings.max_bytes)) {
            const Key victim = hot_.lru.begin()->second;
            std::optional<Entry> evicted = hot_.remove(victim);
            bool queued = false;
            if (demote && evicted) {
                // Read in statements of their own: inside the call below, the move of the evicted
                // entry could come before these reads of its scope and base key.
                const std::uint64_t scope_generation = hot_.scope_generation(evicted->scope);
                const std::uint64_t key_generation = hot_.key_generation(evicted->base_key);
                queued = enqueue_demotion(victim, std::move(*evicted), hot_.revision, hot_.generation, scope_generation,
                                          key_generation);
            }
            // Only objects that are really lost count as evictions; those accepted for demotion do
            // not.
            if (!queued) counters_.evictions.add();
        }
        if (count_store) {
            if (DomainCounters* row = hot_.domain(entry.scope, entry.domain))
                row->stored = base::saturating_add(row->stored, 1);
        }
        entry.last_access = now;
        hot_.place(key, std::move(entry));
    }
    {
        std::lock_guard lock(cold_mutex_);
        for (const Key& k : incompatible_cold_variants(cold_, ticket->base_key, vary)) {
            if (auto r = cold_.remove(k)) obsolete.push_back(std::move(*r));
        }
        if (auto r = cold_.remove(key)) obsolete.push_back(std::move(*r));
    }
    delete_cold_entries(std::move(obsolete));
    if (count_store) counters_.stored.add();
    return true;
}

// --- Removal

void Cache::discard(const Ticket& ticket) {
    // The hot store is asked for the storage key first and the cold index only when it has none.
    // Either way the key then leaves both tiers, so a cold copy cannot reappear after the hot one
    // has gone.
    std::optional<Key> key;
    {
        std::lock_guard lock(hot_mutex_);
        if (hot_.revision == ticket->revision) key = matching_hot_key(hot_, ticket);
    }
    if (!key) {
        std::lock_guard lock(cold_mutex_);
        key = matching_cold_key(cold_, ticket);
    }
    if (key) discard_storage_key(*key);
}

void Cache::discard_storage_key(const Key& key) {
    {
        std::lock_guard lock(hot_mutex_);
        hot_.remove(key);
    }
    if (auto r = take_cold(key)) delete_cold_entry(std::move(*r));
}

std::optional<ColdEntry> Cache::take_cold(const Key& key) {
    std::lock_guard lock(cold_mutex_);
    return cold_.remove(key);
}

void Cache::delete_cold_entry(ColdEntry entry) {
    std::vector<ColdEntry> one;
    one.push_back(std::move(entry));
    delete_cold_entries(std::move(one));
}

// One command for all their files: metadata before body, so no metadata file is ever left
// naming a missing body.
void Cache::delete_cold_entries(std::vector<ColdEntry> entries) {
    if (entries.empty() || !cold_queue_) return;
    std::vector<std::filesystem::path> paths;
    paths.reserve(entries.size() * 2);
    for (ColdEntry& e : entries) {
        paths.push_back(std::move(e.json_path));
        paths.push_back(std::move(e.body_path));
    }
    enqueue_cold_delete(std::move(paths));
}

void Cache::index_cold(ColdEntry entry) {
    std::lock_guard lock(cold_mutex_);
    const Key key = entry.key;
    if (auto old = cold_.remove(key)) (void)old;
    ColdEntry& placed = cold_.place(key, std::move(entry));
    // Taken from the placed record, not from the entry passed in. A ColdReadGuard carries this
    // number to tell the record it read from a later one under the same key.
    placed.created_sequence = placed.sequence;
}

// --- Status tallies

void Cache::record(std::string_view scope, std::string_view domain, Reason reason) {
    // The counter rows belong to the hot store, so its mutex guards them here as in get_hot. A
    // scope and domain for which no row is given stay untallied.
    std::lock_guard lock(hot_mutex_);
    DomainCounters* row = hot_.domain(scope, domain);
    if (row == nullptr) return;
    switch (decision_of(reason)) {
        case Decision::hit: row->hits = base::saturating_add(row->hits, 1); break;
        case Decision::miss: row->misses = base::saturating_add(row->misses, 1); break;
        case Decision::bypass: row->bypasses = base::saturating_add(row->bypasses, 1); break;
    }
    // Still under the same lock, so a reader holding it sees the decision and its reason counted
    // together.
    std::uint64_t& tally = row->reasons[index_of(reason)];
    tally = base::saturating_add(tally, 1);
}

void Cache::record_reason(std::string_view scope, std::string_view domain, Reason reason) {
    std::lock_guard lock(hot_mutex_);
    DomainCounters* row = hot_.domain(scope, domain);
    if (row == nullptr) return;
    std::uint64_t& tally = row->reasons[index_of(reason)];
    tally = base::saturating_add(tally, 1);
}

}  // namespace cache
