/*
 * Turns the outcome of each transform run into saturating counters and renders them as JSON. Every
 * recording method packs its changes into a callback, which record applies under one mutex to the
 * total and then to the vhost's own entry. Readers copy the counters under the same mutex, and the
 * JSON functions work on such copies without holding it.
 */
#include "transform/metrics.h"

#include <boost/json/array.hpp>

#include "transform/records.h"

namespace transform {

namespace {

using base::saturating_add;

// Rounds down, so 1,999 ns give 1 and anything below 1,000 ns gives 0. The check for negative
// spans keeps the unsigned cast from producing a huge value.
std::uint64_t micros(std::chrono::nanoseconds elapsed) {
    if (elapsed.count() <= 0) return 0;
    return static_cast<std::uint64_t>(elapsed.count()) / 1000;
}

// Adds to an object that may already hold keys, which lets a scope entry put its vhost first.
// by_kind and reasons are written even when empty.
void add_counters(boost::json::object& out, const Counters& counters) {
    counters.visit([&](std::string_view key, std::uint64_t value) { out[key] = value; });
    boost::json::object by_kind;
    for (const auto& [key, value] : counters.by_kind) by_kind[key] = value;
    boost::json::object reasons;
    for (const auto& [key, value] : counters.reasons) reasons[key] = value;
    out["by_kind"] = std::move(by_kind);
    out["reasons"] = std::move(reasons);
}

}  // namespace

// Runs update up to twice, on the total and on the vhost's entry, with the mutex held; update must
// therefore be repeatable and must not call back into this object.
template <class Update>
void Metrics::record(std::string_view vhost, const Update& update) {
    std::lock_guard lock(mutex_);
    update(total_);
    auto it = scopes_.find(vhost);
    if (it == scopes_.end()) {
        // The limit stops new entries only; a vhost already in the map keeps counting, and the
        // total was updated above.
        if (scopes_.size() >= kMaxMetricScopes) return;
        it = scopes_.emplace(std::string(vhost), Counters{}).first;
    }
    update(it->second);
}

void Metrics::record_response(std::string_view vhost, const http::Response& response,
                              std::chrono::nanoseconds elapsed) {
    const std::uint64_t us = micros(elapsed);
    // Applied is looked up first, so a response carrying both records counts as applied only.
    if (const auto* applied = response.extensions.get<Applied>()) {
        const Applied a = *applied;
        const std::string_view kind = name(a.kind);
        record(vhost, [&](Counters& c) {
            c.examined = saturating_add(c.examined, 1);
            c.applied = saturating_add(c.applied, 1);
            c.duration_us = saturating_add(c.duration_us, us);
            c.original_bytes = saturating_add(c.original_bytes, a.original_bytes);
            c.transformed_bytes = saturating_add(c.transformed_bytes, a.transformed_bytes);
            // The sizes are unsigned, so a body that grew must not be subtracted: 1000 to 400 adds
            // 600, 400 to 450 adds nothing.
            if (a.original_bytes > a.transformed_bytes) {
                c.saved_bytes = saturating_add(c.saved_bytes, a.original_bytes - a.transformed_bytes);
            }
            Counters::bump(c.by_kind, kind);
        });
        return;
    }
    const auto* skipped = response.extensions.get<SkipReason>();
    const std::string_view why = skipped ? skipped->reason : reason::kNotApplied;
    record(vhost, [&](Counters& c) {
        c.examined = saturating_add(c.examined, 1);
        c.skipped = saturating_add(c.skipped, 1);
        c.duration_us = saturating_add(c.duration_us, us);
        Counters::bump(c.reasons, why);
    });
}

void Metrics::record_error(std::string_view vhost, std::chrono::nanoseconds elapsed) {
    const std::uint64_t us = micros(elapsed);
    record(vhost, [&](Counters& c) {
        c.examined = saturating_add(c.examined, 1);
        // A failed run raises errors but not skipped, although its cause is listed in reasons
        // beside the skip reasons.
        c.errors = saturating_add(c.errors, 1);
        c.duration_us = saturating_add(c.duration_us, us);
        Counters::bump(c.reasons, reason::kBodyError);
    });
}

void Metrics::record_cache_hit(std::string_view vhost) {
    record(vhost, [](Counters& c) { c.cache_hits = saturating_add(c.cache_hits, 1); });
}

Counters Metrics::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

// The total and the scopes are copied under one lock, so they show the same moment. The map's
// order makes the scopes ascending.
MetricsView Metrics::view() const {
    std::lock_guard lock(mutex_);
    MetricsView out;
    out.total = total_;
    out.scopes.reserve(scopes_.size());
    for (const auto& [vhost, counters] : scopes_) out.scopes.push_back(ScopeCounters{vhost, counters});
    return out;
}

boost::json::object to_json(const Counters& counters) {
    boost::json::object out;
    add_counters(out, counters);
    return out;
}

boost::json::object to_json(const MetricsView& view) {
    boost::json::array scopes;
    for (const ScopeCounters& scope : view.scopes) {
        boost::json::object entry;
        entry["vhost"] = scope.vhost;
        add_counters(entry, scope.counters);
        scopes.push_back(std::move(entry));
    }
    boost::json::object out;
    out["total"] = to_json(view.total);
    out["scopes"] = std::move(scopes);
    return out;
}

}  // namespace transform
