// Stale answers and the admissions of background and proactive refreshes.
#include <charconv>

#include "cache/cache.h"
#include "http/header_names.h"

namespace cache {

// The weak pointer lets a guard outlive the cache, in which case there is nothing to release. A
// moved-from guard holds an empty pointer, so the key is released once, by the guard that was
// moved to.
BackgroundRevalidationGuard::~BackgroundRevalidationGuard() {
    if (auto c = cache_.lock()) {
        std::lock_guard lock(c->background_mutex_);
        c->background_revalidations_.erase(key_);
    }
}

ProactiveScheduleGuard::~ProactiveScheduleGuard() {
    if (auto c = cache_.lock()) {
        std::lock_guard lock(c->proactive_mutex_);
        c->proactive_schedules_.erase(key_);
    }
}

// Gives back one unit and relies on the same empty pointer after a move, so a unit is not returned
// twice.
ProactiveInflightGuard::~ProactiveInflightGuard() {
    if (auto c = cache_.lock()) c->counters_.proactive_inflight.sub(1);
}

// Serves the snapshot for stale_if_error seconds past its lifetime. With ttl 60 and stale_if_error
// 30, ages 60 to 90 are served and 91 is not. Testing age against ttl first keeps the unsigned
// subtraction from wrapping.
std::optional<Hit> Cache::stale_if_error_hit(const Revalidation& r) {
    if (r.age < r.ttl || r.stale_if_error == 0 || r.age - r.ttl > r.stale_if_error) return std::nullopt;
    // A stored no-cache response is never served without revalidation, like must-revalidate.
    if (r.must_revalidate || r.proxy_revalidate || r.requires_revalidation) return std::nullopt;
    http::Headers head = *r.headers;
    char buf[24];
    // The largest 64-bit value has 20 digits, so the conversion fits the buffer.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, r.age);
    (void)ec;
    head.set(http::Token::age, std::string_view(buf, end));
    head.set("warning", "110 ZelGate \"Response is stale\"");
    const std::uint64_t hits = r.hits == UINT64_MAX ? UINT64_MAX : r.hits + 1;
    // The hit is recorded on the hot entry, or on the cold one if there is no hot entry. The first
    // lock is released before the second is taken. If both are gone by now, the answer is still
    // built from the snapshot.
    bool hot = false;
    {
        std::lock_guard lock(hot_mutex_);
        auto it = hot_.entries.find(r.key);
        if (it != hot_.entries.end()) {
            it->second.hits = hits;
            it->second.last_access = std::chrono::steady_clock::now();
            hot = true;
        }
    }
    if (!hot) {
        std::lock_guard lock(cold_mutex_);
        auto it = cold_.entries.find(r.key);
        if (it != cold_.entries.end()) {
            it->second.hits = hits;
            it->second.last_access = now_ms();
            cold_.touch(r.key, it->second);
        }
    }
    counters_.hits.add();
    Hit hit;
    hit.response = r.response(std::move(head));
    hit.body = r.body;
    hit.hits = hits;
    hit.ttl_remaining = 0;
    hit.resident_age = r.resident_age.whole_seconds();
    hit.transformed = r.transformed;
    hit.stale = true;
    return hit;
}

std::optional<BackgroundRevalidationGuard> Cache::begin_background_revalidation(const Revalidation& r) {
    std::lock_guard lock(background_mutex_);
    // The insertion tests and claims the key in one step under the lock, so a second caller gets
    // nullopt until the first guard is destroyed.
    if (!background_revalidations_.insert(r.key).second) return std::nullopt;
    return std::optional<BackgroundRevalidationGuard>(std::in_place, weak_from_this(), r.key);
}

std::optional<ProactiveScheduleGuard> Cache::begin_proactive_schedule(const Ticket& ticket, const Settings& settings) {
    if (!settings.proactive_refresh_enabled || settings.proactive_refresh_percent == 0) return std::nullopt;
    // The sample comes from the key's first two bytes, so a given key falls on the same side at a
    // given percentage. Bytes 1 and 44 give 300, hence sample 0, which is admitted at 1 percent
    // and above.
    const unsigned sample = (static_cast<unsigned>(ticket->base_key[0]) << 8 | ticket->base_key[1]) % 100;
    if (sample >= settings.proactive_refresh_percent) {
        counters_.proactive_skipped.add();
        return std::nullopt;
    }
    std::lock_guard lock(proactive_mutex_);
    // A key that already has a task is turned away without touching the skipped counter.
    if (!proactive_schedules_.insert(ticket->base_key).second) return std::nullopt;
    counters_.proactive_scheduled.add();
    return std::optional<ProactiveScheduleGuard>(std::in_place, weak_from_this(), ticket->base_key);
}

}  // namespace cache
