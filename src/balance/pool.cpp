/*
 * Chooses a backend member for each request and tracks its load and passive health. `Pool::create`
 * builds the members and fills `slots_`, a compact copy of what selection reads most;
 * `reuse_observations` may then take over states from an older pool. `select_excluding` filters
 * the members and chooses one by affinity cookie or algorithm under `mutex_`, and `claim` counts
 * the request and wraps it in a `Lease`. The lease passes results on to the member's
 * `BackendState` and gives the place back when destroyed. The waiting variants repeat selection
 * until it succeeds, no member is usable or the queue time is over.
 */
#include "balance/pool.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "base/digest.h"
#include "base/logging.h"
#include "base/recycling.h"
#include "base/timeout.h"
#include "http/cookies.h"

namespace balance {
namespace {

// 62 letters and digits, none of which needs quoting in a cookie value.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Accepts printable ASCII, space and tab. Cookie and Set-Cookie fields holding other bytes are
// skipped whole by the affinity code rather than parsed in part.
bool visible_text(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

// Looser than `visible_text`: only control characters other than tab are refused, so bytes from
// 0x80 up pass.
bool valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool contains(std::span<const std::string> tried, std::string_view id) {
    for (const auto& t : tried) {
        if (t == id) return true;
    }
    return false;
}

// The first 8 bytes of SHA-256(name "|" client "|" member id), big-endian.
std::uint64_t rendezvous_hash(std::string_view pool, std::string_view written, std::string_view member) {
    // The text in a buffer on the stack when it fits (pool names and member ids are short).
    std::array<char, 512> buffer;
    // Declared outside the branch because `text` may point into it until the digest is taken.
    std::string spill;
    std::string_view text;
    // The 2 is for the two separators: a pool name of 3, a client of 7 and a member id of 2
    // characters make 14.
    const std::size_t size = pool.size() + written.size() + member.size() + 2;
    char* out = buffer.data();
    if (size > buffer.size()) {
        spill.resize(size);
        out = spill.data();
    }
    char* at = std::copy(pool.begin(), pool.end(), out);
    *at++ = '|';
    at = std::copy(written.begin(), written.end(), at);
    *at++ = '|';
    at = std::copy(member.begin(), member.end(), at);
    text = std::string_view(out, size);
    const base::Sha256Digest digest = base::sha256(text);
    std::uint64_t h = 0;
    for (int i = 0; i < 8; ++i) h = (h << 8) | digest[i];
    return h;
}

}  // namespace

void log_health_change(const Member& member, bool healthy, std::string_view source, std::string_view reason) {
    static const auto log = base::logging::get("zel_gate::balance");
    // An empty source leaves the field out of the log line; active probes log this way, while
    // passive changes name their source.
    if (source.empty()) {
        log->info("backend health changed vhost={} backend={} healthy={} reason={}", member.vhost, member.member.id,
                  healthy, reason);
    } else {
        log->info("backend health changed vhost={} backend={} healthy={} source={} reason={}", member.vhost,
                  member.member.id, healthy, source, reason);
    }
}

std::string new_affinity_id() {
    std::string out;
    out.reserve(32);
    while (out.size() < 32) {
        std::uint32_t word = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&word), sizeof word) != 1) continue;
        // The top six bits give 0 to 63. The values 62 and 63 are dropped and drawn again, not
        // wrapped around, so each character stays equally likely. The 32 characters carry about
        // 190 random bits.
        const std::uint32_t index = word >> 26;
        if (index < kAlphabet.size()) out += kAlphabet[index];
    }
    return out;
}

// --- Lease -------------------------------------------------------------------------------------

Lease::Lease(std::shared_ptr<const Member> member, std::shared_ptr<const HealthPolicy> policy)
    : member_(std::move(member)), policy_(std::move(policy)) {}

// Undoes the increment made in `claim`, so a lease may only be created for a request that has
// already been counted.
Lease::~Lease() { member_->state->in_flight.fetch_sub(1, std::memory_order_acq_rel); }

// Feeds one classified exchange to the passive health rules. Health is read before and after so
// that only a change is logged, with the class as its reason, such as "timeout".
void Lease::report(Outcome cls, SteadyClock::duration elapsed) {
    BackendState& state = *member_->state;
    const bool before = state.healthy();
    state.observe_passive(policy_->health_check, policy_->passive_health, cls, elapsed);
    const bool after = state.healthy();
    if (before != after) log_health_change(*member_, after, "passive", name(cls));
}

void Lease::response(std::uint16_t status, SteadyClock::duration elapsed, bool measure_slowness) {
    BackendState& state = *member_->state;
    state.last_status.store(status, std::memory_order_relaxed);
    const HealthCheck& check = policy_->health_check;
    const PassiveHealth& passive = policy_->passive_health;
    // The cap is the largest number of milliseconds that still fits a signed 64-bit nanosecond
    // count; a larger setting would overflow in the comparison. A limit of 0 turns slowness off.
    const bool slow = measure_slowness && check.slow_response_ms > 0 &&
                      elapsed > std::chrono::milliseconds(std::min<std::uint64_t>(
                                    check.slow_response_ms, std::numeric_limits<std::int64_t>::max() / 1000000));
    Outcome cls = Outcome::ok;
    if (status >= 500 || slow) {
        // `failed_` belongs to the lease, so a request adds at most one to `errors`, even if a bad
        // response is followed by a reported error.
        if (!failed_.exchange(true)) state.errors.fetch_add(1, std::memory_order_relaxed);
        if (status >= 500) {
            state.record_failure(Failure::http_5xx, fmt::format("status={}", status));
            cls = Outcome::http_5xx;
            if (slow) {
                // Both classes are counted: one here, the other by the passive observation.
                if (passive.enabled && !passive.count_http_5xx && passive.count_slow_responses) {
                    state.count(Outcome::http_5xx);
                    // Example: a slow 503 under a policy that counts slow responses but not 5xx.
                    // The 5xx is counted directly above, and the class the policy acts on is the
                    // one reported. In the other cases the report carries `http_5xx`.
                    cls = Outcome::slow_response;
                } else {
                    state.count(Outcome::slow_response);
                }
            }
        } else {
            cls = Outcome::slow_response;
        }
    }
    // Good responses are reported as well, as `ok`, so the passive observation sees successes and
    // not only failures.
    report(cls, elapsed);
}

void Lease::error_detail(Failure kind, std::string_view detail, SteadyClock::duration elapsed) {
    BackendState& state = *member_->state;
    // The request body is the client's: its failing or stalling is charged nowhere.
    if (kind == Failure::read_error || kind == Failure::read_timeout) return;
    if (!failed_.exchange(true)) state.errors.fetch_add(1, std::memory_order_relaxed);
    state.record_failure(kind, detail);
    // The detailed kind was recorded above; the health rules see only its class. `dns`, for
    // example, is reported as `connect_error` and `response_header_timeout` as `timeout`.
    report(outcome_of(kind), elapsed);
}

// --- Pool --------------------------------------------------------------------------------------

Pool::Pool(std::string name, Settings settings)
    : name_(std::move(name)),
      settings_(std::move(settings)),
      health_policy_(
          std::make_shared<const HealthPolicy>(HealthPolicy{settings_.health_check, settings_.passive_health})) {}

base::Result<std::shared_ptr<Pool>> Pool::create(
    std::string name, const Settings& settings, std::span<const vhost::PoolMember> members,
    std::span<const std::shared_ptr<const config::CompiledBackend>> backends, SteadyClock::time_point now) {
    // Members and backends are paired by index, so their counts must agree. The upper limit lets
    // the fixed arrays `slots_` and `candidates` hold each member.
    if (members.size() != backends.size() || members.empty() || members.size() > kMaxMembers) {
        return base::fail("invalid compiled pool");
    }
    auto pool = std::make_shared<Pool>(std::move(name), settings);
    pool->fingerprint_ = ZG_TRY(vhost::pool_fingerprint(members, settings));
    // Without a configured name, a pool called "web" uses "ZG_AFFINITY_web". `name` has been moved
    // from by now, so `name_` is read.
    pool->cookie_name_ = settings.sticky.cookie_name ? *settings.sticky.cookie_name : "ZG_AFFINITY_" + pool->name_;
    pool->members_.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        auto member = std::make_shared<Member>();
        member->member = members[i];
        member->vhost = pool->name_;
        // A fresh id matches no cookie handed out earlier; `reuse_observations` puts the old id
        // back where the member is carried over.
        member->affinity_id = new_affinity_id();
        member->backend = backends[i];
        member->state = std::make_shared<BackendState>(settings.health_check.mode, now);
        pool->members_.push_back(std::move(member));
    }
    pool->rr_weights_.assign(members.size(), 0.0);
    // Must follow the member loop, because the slots point at the states created there.
    pool->fill_slots();
    return pool;
}

// Counts eligible members that are not actively healthy although no failure is on record and the
// passive side is fine, which tells a member awaiting its probe result from one that failed.
std::size_t Pool::members_being_checked() const {
    if (settings_.health_check.mode == HealthMode::off) return 0;
    std::size_t checking = 0;
    for (const auto& member : members_) {
        if (!member->eligible()) continue;
        // The three health fields are read under one lock so that they belong to the same moment.
        std::lock_guard lock(member->state->health_mutex);
        const HealthGroup& health = member->state->health;
        if (!health.active_healthy && health.passive_healthy && health.failures == 0) ++checking;
    }
    return checking;
}

// Carries over state and affinity ids from `old`, member by member. It replaces states and slots
// without taking `mutex_`, so it must run before this pool serves requests.
void Pool::reuse_observations(const Pool& old) {
    const bool same_health = settings_.health_check == old.settings_.health_check &&
                             settings_.passive_health == old.settings_.passive_health;
    // Failure counts and verdicts reached under other health settings would not mean the same
    // here, so nothing is taken over.
    if (!same_health) return;
    for (auto& member : members_) {
        auto found = std::find_if(old.members_.begin(), old.members_.end(),
                                  [&](const auto& o) { return o->member.id == member->member.id; });
        if (found == old.members_.end()) continue;
        const Member& previous = **found;
        // An equal id is not enough: the member's identity text must match too, or one target
        // would inherit another's health.
        if (vhost::identity_text(member->member) != vhost::identity_text(previous.member)) continue;
        // A member that was disabled and is now enabled starts with fresh observations.
        if (!previous.member.enabled && member->member.enabled) continue;
        // The state is shared, not copied. Requests still running through the old pool count
        // against the same `in_flight`, so the concurrency limit covers both pools together.
        member->state = previous.state;
        member->affinity_id = previous.affinity_id;
    }
    // The slots still point at the states just replaced and have to be filled again.
    fill_slots();
}

// Copies the settings that stay fixed and keeps a raw pointer to the state, which `members_` owns.
// Health and load change all the time, so they are read through that pointer. Call this again
// whenever a member's state is replaced.
void Pool::fill_slots() {
    for (std::size_t i = 0; i < members_.size(); ++i) {
        const Member& m = *members_[i];
        slots_[i] = Slot{m.state.get(), m.member.max_concurrent_requests, static_cast<double>(m.member.weight),
                         m.eligible(), m.member.backup};
    }
}

// Ramps a member's weight up after it becomes healthy. With weight 10 and a slow start of 60
// seconds it gets 0.5 at first (the 5 % floor), 2.5 after 15 seconds and the full 10 from 60
// seconds on.
double Pool::effective_weight(const Member& member, SteadyClock::time_point now) const {
    const double weight = member.member.weight;
    const std::uint64_t s = settings_.slow_start_seconds;
    if (s == 0) return weight;
    double e = std::chrono::duration<double>(now - member.state->healthy_since()).count();
    // `now` may have been read before the member turned healthy, which gives a negative time.
    if (e < 0) e = 0;
    const double w = weight * std::min(1.0, std::max(0.05, e / static_cast<double>(s)));
    // The floor applies to the product as well: a weight of 0 would otherwise give 0 here, and
    // `score` divides by the result.
    return std::max(w, 0.05);
}

// Rates a member for this request; the lowest score wins.
double Pool::score(const Member& member, std::string_view client, SteadyClock::time_point now) const {
    if (hashes_client()) {
        const std::uint64_t h = rendezvous_hash(name_, client, member.member.id);
        const double unit = (static_cast<double>(h) + 1.0) * 0x1p-64;
        // Weighted rendezvous hashing: the hash becomes a number in (0, 1], and its negative
        // logarithm is divided by the weight. For 0.5 that is 0.69 with weight 1 and 0.23 with
        // weight 3, so heavier members win more clients. When a member drops out, only its own
        // clients move, since the other scores stay the same.
        return -std::log(std::max(unit, 2.2250738585072014e-308)) / static_cast<double>(member.member.weight);
    }
    // Counts the new request too, so idle members still differ by weight instead of all scoring 0.
    const double f = static_cast<double>(member.state->in_flight.load(std::memory_order_relaxed) + 1);
    const double w = effective_weight(member, now);
    switch (settings_.algorithm) {
        // A request weighs as much as 1024 units of traffic rate: one already in flight and a rate
        // of 2048 give (2 * 1024 + 2048) / 1 = 4096 at weight 1.
        case Algorithm::least_traffic: return (f * 1024.0 + member.state->traffic_rate()) / w;
        case Algorithm::adaptive: {
            // Latency counts as at least 1 ms, so a member with no measurement yet doesn't score
            // near zero. Example: `f` = 3, 20,000 µs, rate 32,768 and weight 2 give (60 + 2) / 2 =
            // 31.
            const double latency = static_cast<double>(std::max<std::uint64_t>(member.state->ewma_latency_us(), 1000));
            return (f * latency / 1000.0 + member.state->traffic_rate() / 16384.0) / w;
        }
        default: return f / w;
    }
}

// Takes a place on the member, or returns nothing when it is full. A limit of 0 means no limit.
// `mutex_` cannot guard the count, because `select_member` does not take it and another pool may
// share the state.
std::optional<Selection> Pool::claim(const std::shared_ptr<Member>& member) {
    BackendState& state = *member->state;
    const std::uint64_t limit = member->member.max_concurrent_requests;
    if (limit == 0) {
        state.in_flight.fetch_add(1, std::memory_order_acq_rel);
    } else {
        std::uint64_t current = state.in_flight.load(std::memory_order_relaxed);
        do {
            // A failed exchange reloads `current`, so the limit is tested again on the new value.
            // With a limit of 2 and one request running, two racing claims end with one success
            // and one refusal.
            if (current >= limit) return std::nullopt;
        } while (!state.in_flight.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
    }
    Selection out;
    // From here on the lease owns the place just counted, and its destructor gives it back.
    out.lease = std::allocate_shared<Lease>(base::Recycling<Lease>(), member, health_policy_);
    return out;
}

// Finds the affinity cookie over all Cookie fields. The result is a view into `headers`, so it is
// valid only while they stay unchanged.
std::optional<std::string_view> Pool::affinity_value(const http::Headers& headers) const {
    std::optional<std::string_view> found;
    std::size_t matches = 0;
    for (const auto& field : headers) {
        if (!field.is(http::Token::cookie) || !visible_text(field.value)) continue;
        std::string_view rest = field.value;
        while (true) {
            const std::size_t semi = rest.find(';');
            // Without a semicolon `semi` is `npos`, and `substr` takes the whole rest as the last
            // piece.
            const std::string_view piece = trim(rest.substr(0, semi));
            const std::size_t eq = piece.find('=');
            if (eq != std::string_view::npos && piece.substr(0, eq) == cookie_name_) {
                ++matches;
                found = piece.substr(eq + 1);
            }
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
    }
    // A cookie that appears twice is ambiguous and counts as absent, even if both values are
    // equal.
    if (matches != 1) return std::nullopt;
    return found;
}

// Claims one named member, without algorithm, cookie or backup rules. An empty result does not
// tell an unusable member from a full one; `select_member_wait` checks that itself.
std::optional<Selection> Pool::select_member(std::string_view id) {
    for (const auto& member : members_) {
        if (member->member.id != id) continue;
        if (!member->member.enabled || member->member.drain || !member->state->healthy()) continue;
        return claim(member);
    }
    return std::nullopt;
}

std::optional<Selection> Pool::select_excluding(const net::IpAddress& client, const http::Headers& headers, bool secure,
                                                std::span<const std::string> tried,
                                                std::optional<SteadyClock::time_point> at) {
    // The clock is read only when weights depend on it.
    const SteadyClock::time_point now =
        settings_.slow_start_seconds > 0 ? at.value_or(SteadyClock::now()) : SteadyClock::time_point{};
    const bool any_tried = !tried.empty();
    // Guards `rr_weights_` and `rotation_`: reading the weights, choosing and charging the chosen
    // member must be one step.
    std::lock_guard lock(mutex_);
    std::array<std::uint8_t, kMaxMembers> candidates;
    std::size_t count = 0;
    bool any_primary = false;
    const std::size_t size = members_.size();
    for (std::size_t i = 0; i < size; ++i) {
        const Slot& slot = slots_[i];
        if (!slot.eligible || !slot.state->healthy()) continue;
        // Only an early filter: the count can change before the claim, and `claim` has the final
        // word on the limit.
        if (slot.max_concurrent != 0 && slot.state->in_flight.load(std::memory_order_relaxed) >= slot.max_concurrent) {
            continue;
        }
        if (any_tried && contains(tried, members_[i]->member.id)) continue;
        candidates[count++] = static_cast<std::uint8_t>(i);
        any_primary = any_primary || !slot.backup;
    }
    // Backups take part only if no primary passed the filter, so they step in when the primaries
    // are unhealthy, full or already tried. The list is compacted in place, which works because
    // `kept` never runs ahead of `k`.
    if (any_primary) {
        std::size_t kept = 0;
        for (std::size_t k = 0; k < count; ++k) {
            if (!slots_[candidates[k]].backup) candidates[kept++] = candidates[k];
        }
        count = kept;
    }

    // `rotation` changes under the lock only: a plain store after the load is enough.
    const auto rotate = [&] {
        const std::uint64_t r = rotation_.load(std::memory_order_relaxed);
        rotation_.store(r + 1, std::memory_order_relaxed);
        return r;
    };
    const bool cookie_mode = settings_.sticky.mode == StickyMode::cookie;
    std::optional<std::string_view> cookie;
    // `kMaxMembers` stands for "none chosen yet", since valid indexes are below it.
    std::size_t chosen = kMaxMembers;
    if (cookie_mode) {
        cookie = affinity_value(headers);
        if (cookie) {
            // Searches all members, not just the candidates, so a client stays on a backup even
            // while a primary is available. `drain` is not tested here: a draining member still
            // takes clients that hold its cookie.
            for (std::size_t i = 0; i < members_.size(); ++i) {
                const Member& m = *members_[i];
                if (m.affinity_id == *cookie && m.member.pool_eligible && m.member.enabled && m.state->healthy() &&
                    m.has_room() && !(any_tried && contains(tried, m.member.id))) {
                    rotate();
                    chosen = i;
                    break;
                }
            }
        }
    }
    if (chosen == kMaxMembers) {
        if (count == 0) return std::nullopt;
        const std::uint64_t r = rotate();
        // Client hashing by `ip_hash` takes precedence over the round-robin algorithm.
        if (settings_.algorithm == Algorithm::round_robin && settings_.sticky.mode != StickyMode::ip_hash) {
            double total = 0.0;
            double best = -std::numeric_limits<double>::infinity();
            std::size_t pick = candidates[0];
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t index = candidates[k];
                const double w = effective_weight(*members_[index], now);
                // Smooth weighted round robin: each candidate gains its weight, the highest is
                // picked and pays the total. With A = 2 and B = 1: (2, 1) picks A and leaves (-1,
                // 1); (1, 2) picks B and leaves (1, -1); (3, 0) picks A and leaves (0, 0). The
                // order is A, B, A, and equal values go to the lower index.
                rr_weights_[index] += w;
                total += w;
                if (rr_weights_[index] > best) {
                    best = rr_weights_[index];
                    pick = index;
                }
            }
            rr_weights_[pick] -= total;
            chosen = pick;
        } else {
            // The client's text form, IPv4-mapped addresses as IPv4: the hashing input.
            std::string client_text;
            if (hashes_client()) client_text = net::to_string(client.to_ipv4_mapped().value_or(client));
            // The first member visited wins a tie, so the start moves with each selection;
            // otherwise idle members of equal weight would leave all requests to the first. With
            // `r` = 7 and three candidates the order is 1, 2, 0.
            const std::size_t start = static_cast<std::size_t>(r % count);
            double best = std::numeric_limits<double>::infinity();
            std::size_t pick = candidates[start];
            std::size_t k = start;
            if (settings_.algorithm == Algorithm::least_connections && !hashes_client()) {
                // The common case, scored in place: in-flight requests (with this one) per weight.
                const bool slow_start = settings_.slow_start_seconds > 0;
                for (std::size_t visited = 0; visited < count; ++visited) {
                    const std::size_t index = candidates[k];
                    const Slot& slot = slots_[index];
                    const double f = static_cast<double>(slot.state->in_flight.load(std::memory_order_relaxed) + 1);
                    // Example: weight 2 with three requests running scores 4 / 2 = 2, an idle
                    // member of weight 1 scores 1 / 1 = 1 and is picked.
                    const double s = f / (slow_start ? effective_weight(*members_[index], now) : slot.weight);
                    if (s < best) {
                        best = s;
                        pick = index;
                    }
                    if (++k == count) k = 0;
                }
            } else {
                // The remaining algorithms and client hashing. Hash scores don't depend on load or
                // on the starting point, so a client keeps its member as long as the candidates
                // stay the same.
                for (std::size_t visited = 0; visited < count; ++visited) {
                    const std::size_t index = candidates[k];
                    const double s = score(*members_[index], client_text, now);
                    if (s < best) {
                        best = s;
                        pick = index;
                    }
                    if (++k == count) k = 0;
                }
            }
            chosen = pick;
        }
    }
    const std::shared_ptr<Member>& member = members_[chosen];
    // The last place may have gone since the filter ran. No other candidate is tried here; the
    // waiting variants select again.
    std::optional<Selection> selection = claim(member);
    if (!selection) return std::nullopt;
    // A cookie is sent only when the client has none or was moved to another member. One that
    // matches is not renewed, so its Max-Age runs from when it was first set.
    if (cookie_mode && !(cookie && *cookie == member->affinity_id)) {
        std::string value = fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Lax", cookie_name_,
                                        member->affinity_id, settings_.sticky.ttl_seconds);
        if (secure) value += "; Secure";
        // A value that cannot go into a header is dropped, and the selection stands without a
        // cookie.
        if (valid_header_value(value)) selection->set_cookie = std::move(value);
    }
    return selection;
}

// Lists the members that could serve if they had room. Concurrency limits are ignored on purpose:
// this is how the waiting code tells "busy" from "unavailable".
std::vector<std::shared_ptr<const Member>> Pool::eligible_healthy_excluding(std::span<const std::string> tried) const {
    std::vector<std::shared_ptr<const Member>> out;
    bool any_primary = false;
    for (const auto& member : members_) {
        if (!member->eligible() || !member->state->healthy() || contains(tried, member->member.id)) continue;
        any_primary = any_primary || !member->member.backup;
        out.push_back(member);
    }
    if (any_primary) std::erase_if(out, [](const auto& m) { return m->member.backup; });
    return out;
}

// Waits by polling while usable members are full. `headers` is a reference and must outlive the
// coroutine; the client and the tried ids are held by value.
boost::asio::awaitable<WaitResult> Pool::select_retry_wait(net::IpAddress client, const http::Headers& headers,
                                                           bool secure, std::vector<std::string> tried) {
    if (auto selection = select_excluding(client, headers, secure, tried)) {
        co_return WaitResult{WaitResult::Kind::selected, std::move(selection)};
    }
    auto listed = eligible_healthy_excluding(tried);
    if (listed.empty()) co_return WaitResult{WaitResult::Kind::unavailable, std::nullopt};
    std::uint64_t limit_ms = 0;
    // The longest queue time among the listed members applies to the whole wait, as any of them
    // may free a place. It is fixed here, even if the list changes later.
    for (const auto& m : listed) limit_ms = std::max(limit_ms, m->member.queue_timeout_ms);
    const auto start = SteadyClock::now();
    while (true) {
        // Checked on each round, because members can turn unhealthy during the wait; with none
        // left, waiting on is pointless.
        if (eligible_healthy_excluding(tried).empty())
            co_return WaitResult{WaitResult::Kind::unavailable, std::nullopt};
        if (auto selection = select_excluding(client, headers, secure, tried)) {
            co_return WaitResult{WaitResult::Kind::selected, std::move(selection)};
        }
        // Tested after the attempt, so a limit of 0 still gets one try in the loop, and each sleep
        // is followed by another try before giving up.
        if (limit_ms == 0 || SteadyClock::now() - start >= std::chrono::milliseconds(limit_ms)) break;
        // `select_excluding` has released `mutex_` by now, so no lock is held across the
        // suspension.
        co_await base::sleep_for(kWaitPoll);
    }
    listed = eligible_healthy_excluding(tried);
    const Member* least = nullptr;
    for (const auto& m : listed) {
        if (least == nullptr || m->state->in_flight.load() < least->state->in_flight.load()) least = m.get();
    }
    // A refused request is charged to one member only, the listed one with the fewest requests in
    // flight, so it is not counted several times over the pool. Queue timeouts count only if
    // waiting was allowed.
    if (least != nullptr) {
        least->state->capacity_rejections_total.fetch_add(1, std::memory_order_relaxed);
        if (limit_ms > 0) least->state->queue_timeouts_total.fetch_add(1, std::memory_order_relaxed);
    }
    co_return WaitResult{WaitResult::Kind::busy, std::nullopt};
}

boost::asio::awaitable<WaitResult> Pool::select_wait(const http::Headers& headers, net::IpAddress client, bool secure) {
    co_return co_await select_retry_wait(client, headers, secure, {});
}

// Waits for a place on one named member and never falls back to another. `target` keeps the member
// alive across suspensions.
boost::asio::awaitable<WaitResult> Pool::select_member_wait(std::string id) {
    std::shared_ptr<Member> target;
    for (const auto& member : members_) {
        if (member->member.id == id && member->member.enabled && !member->member.drain && member->state->healthy()) {
            target = member;
            break;
        }
    }
    if (!target) co_return WaitResult{WaitResult::Kind::unavailable, std::nullopt};
    const std::uint64_t limit_ms = target->member.queue_timeout_ms;
    const auto start = SteadyClock::now();
    while (true) {
        // Health can change between polls; a member that went down ends the wait at once as
        // `unavailable`, without counting a rejection.
        if (!target->member.enabled || target->member.drain || !target->state->healthy()) {
            co_return WaitResult{WaitResult::Kind::unavailable, std::nullopt};
        }
        if (auto selection = select_member(id)) co_return WaitResult{WaitResult::Kind::selected, std::move(selection)};
        if (limit_ms == 0 || SteadyClock::now() - start >= std::chrono::milliseconds(limit_ms)) {
            // The named member is the one that refused, so the rejection is charged to it
            // directly.
            target->state->capacity_rejections_total.fetch_add(1, std::memory_order_relaxed);
            if (limit_ms > 0) target->state->queue_timeouts_total.fetch_add(1, std::memory_order_relaxed);
            co_return WaitResult{WaitResult::Kind::busy, std::nullopt};
        }
        co_await base::sleep_for(kWaitPoll);
    }
}

// Takes the affinity cookie out of the request and leaves the client's other cookies in place.
// Must run after selection, which reads that cookie from the headers.
void Pool::strip_affinity(http::Headers& headers) const {
    if (settings_.sticky.mode != StickyMode::cookie || !headers.contains(http::Token::cookie)) return;
    // The remaining values are collected before the fields are removed, since they are read from
    // the same headers.
    std::vector<std::string> kept;
    auto values = http::cookie_values_without(headers, cookie_name_);
    while (auto value = values.next()) kept.push_back(std::move(*value));
    headers.remove(http::Token::cookie);
    for (const auto& value : kept) headers.append(http::Token::cookie, value);
}

// Drops a Set-Cookie from the backend that uses the affinity name, which would otherwise overwrite
// the client's affinity. The cookie from `Selection` has to be added after this call, or it would
// be removed too.
void Pool::strip_affinity_response(http::Headers& headers) const {
    if (settings_.sticky.mode != StickyMode::cookie) return;
    headers.remove_if([&](const http::Headers::Field& field) {
        // Returning false keeps the field, so values with other bytes, or without "=", pass
        // through unchanged.
        if (!field.is(http::Token::set_cookie) || !visible_text(field.value)) return false;
        const std::size_t eq = field.value.find('=');
        if (eq == std::string_view::npos) return false;
        return trim(field.value.substr(0, eq)) == cookie_name_;
    });
}

}  // namespace balance
