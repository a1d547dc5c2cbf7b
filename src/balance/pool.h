#pragma once
// A backend pool: one vhost's members with their shared state, chosen per request by the pool's
// algorithm, and the leases through which requests report their outcomes.
//
// Staged: `Pool::create` (at compilation) fixes what a pick needs; a pick holds the pool lock for
// its synchronous work only and builds its candidates in a fixed array; the outcome goes to the
// lease, which feeds the member's passive health.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "balance/state.h"
#include "balance/view.h"
#include "base/error.h"
#include "config/backend.h"
#include "config/handles.h"
#include "http/headers.h"
#include "model/balance/settings.h"
#include "model/vhost/pool_fingerprint.h"
#include "model/vhost/pool_member.h"
#include "net/address.h"

namespace balance {

inline constexpr std::size_t kMaxMembers = 32;
inline constexpr std::chrono::milliseconds kWaitPoll{5};

struct Member {
    vhost::PoolMember member;
    // The id of the vhost whose pool holds the member (the pool's name).
    std::string vhost;
    // 32 characters of [A-Za-z0-9]: the member's value in affinity cookies.
    std::string affinity_id;
    std::shared_ptr<const config::CompiledBackend> backend;
    std::shared_ptr<BackendState> state;

    // pool_eligible, enabled and not drain.
    bool eligible() const { return member.pool_eligible && member.enabled && !member.drain; }
    bool has_room() const {
        return member.max_concurrent_requests == 0 ||
               state->in_flight.load(std::memory_order_relaxed) < member.max_concurrent_requests;
    }
};

// The health settings a pool's leases report outcomes with: built once per pool, shared.
struct HealthPolicy {
    HealthCheck health_check;
    PassiveHealth passive_health;
};

// One request's claim on a member: an in-flight slot for as long as it lives, and the pool's
// health settings to report outcomes with.
class Lease {
public:
    // Takes over a slot already claimed on `member`.
    Lease(std::shared_ptr<const Member> member, std::shared_ptr<const HealthPolicy> policy);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // A response with its status, after `elapsed`; slowness counts only when `measure_slowness`.
    void response(std::uint16_t status, SteadyClock::duration elapsed, bool measure_slowness);
    // A failure of `kind` (connect, dns, tls, response_header_timeout, io_error, the body
    // kinds ...). The request body's own failures (read_error, read_timeout: the client broke its
    // body or stopped sending it) are not the backend's and count nowhere.
    void error_detail(Failure kind, std::string_view detail, SteadyClock::duration elapsed);

    const Member& member() const { return *member_; }
    const std::shared_ptr<const Member>& member_ptr() const { return member_; }
    bool failed() const { return failed_.load(std::memory_order_relaxed); }

private:
    void report(Outcome cls, SteadyClock::duration elapsed);

    std::shared_ptr<const Member> member_;
    std::shared_ptr<const HealthPolicy> policy_;
    std::atomic<bool> failed_{false};
};

struct Selection {
    std::shared_ptr<Lease> lease;
    // The affinity cookie to set on the client's response.
    std::optional<std::string> set_cookie;
};

struct WaitResult {
    enum class Kind : std::uint8_t { selected, unavailable, busy };
    Kind kind = Kind::unavailable;
    std::optional<Selection> selection;
};

class Pool final : public config::PoolHandle {
public:
    // Errors: "invalid compiled pool" when the lists differ in length or are empty.
    static base::Result<std::shared_ptr<Pool>> create(
        std::string name, const Settings& settings, std::span<const vhost::PoolMember> members,
        std::span<const std::shared_ptr<const config::CompiledBackend>> backends,
        SteadyClock::time_point now = SteadyClock::now());

    // Before the pool is shared: members that the old pool of the same name had with the same
    // backend description, under the same health settings, keep their state and affinity id
    // (a member switched back on starts over).
    void reuse_observations(const Pool& old);

    // The first member with that id that is enabled, not draining and healthy, if a slot can be
    // claimed on it. Never a cookie.
    std::optional<Selection> select_member(std::string_view id);
    // A pick by the pool's algorithm among the eligible, healthy members with room that are not
    // in `tried`, affinity first.
    std::optional<Selection> select_excluding(const net::IpAddress& client, const http::Headers& headers, bool secure,
                                              std::span<const std::string> tried,
                                              std::optional<SteadyClock::time_point> now = std::nullopt);
    // Eligible, healthy and not tried, in pool order; non-backup members only when there are any.
    std::vector<std::shared_ptr<const Member>> eligible_healthy_excluding(std::span<const std::string> tried) const;

    boost::asio::awaitable<WaitResult> select_retry_wait(net::IpAddress client, const http::Headers& headers,
                                                         bool secure, std::vector<std::string> tried);
    boost::asio::awaitable<WaitResult> select_wait(const http::Headers& headers, net::IpAddress client, bool secure);
    boost::asio::awaitable<WaitResult> select_member_wait(std::string id);

    // How many eligible members are still being checked: their active health side has not yet
    // seen `rise` successful probes in a row and no probe of the current run failed (a new
    // member, every member after a start, one recovering). 0 when checks are off.
    std::size_t members_being_checked() const;

    // The pool's settings, readiness and every member's record, status, health and counters.
    // Only reads.
    PoolView view() const;

    // Keep the affinity cookie away from the backend (request) and the client away from a
    // backend's own cookie of that name (response). Only in cookie mode.
    void strip_affinity(http::Headers& headers) const;
    void strip_affinity_response(http::Headers& headers) const;

    // The member's weight after slow start at `now`.
    double effective_weight(const Member& member, SteadyClock::time_point now) const;

    const std::string& name() const { return name_; }
    const Settings& settings() const { return settings_; }
    const std::vector<std::shared_ptr<Member>>& members() const { return members_; }
    const vhost::Fingerprint& fingerprint() const { return fingerprint_; }
    const std::string& affinity_cookie_name() const { return cookie_name_; }
    std::uint64_t rotation() const { return rotation_.load(std::memory_order_relaxed); }

    Pool(std::string name, Settings settings);

private:
    std::optional<Selection> claim(const std::shared_ptr<Member>& member);
    std::optional<std::string_view> affinity_value(const http::Headers& headers) const;
    double score(const Member& member, std::string_view client, SteadyClock::time_point now) const;
    bool hashes_client() const {
        return settings_.sticky.mode == StickyMode::ip_hash || settings_.algorithm == Algorithm::ip_hash;
    }

    std::string name_;
    Settings settings_;
    std::vector<std::shared_ptr<Member>> members_;
    vhost::Fingerprint fingerprint_{};
    std::string cookie_name_;
    std::shared_ptr<const HealthPolicy> health_policy_;
    // What a pick reads of each member, side by side (filled once the members are final).
    struct Slot {
        BackendState* state = nullptr;
        std::uint64_t max_concurrent = 0;
        double weight = 1.0;
        bool eligible = false;
        bool backup = false;
    };
    std::array<Slot, kMaxMembers> slots_{};
    void fill_slots();
    std::atomic<std::uint64_t> rotation_{0};
    std::mutex mutex_;
    // Smooth weighted round robin: one current weight per member index.
    std::vector<double> rr_weights_;
};

// The pool behind a compiled route's handle (null for none): Pool is the handle's one
// implementation, so no run-time type check is needed.
inline Pool* pool_of(config::PoolHandle* handle) { return static_cast<Pool*>(handle); }
inline const Pool* pool_of(const config::PoolHandle* handle) { return static_cast<const Pool*>(handle); }

// The "backend health changed" line of a member that became healthy or unhealthy; `source` is
// empty for an active probe's change.
void log_health_change(const Member& member, bool healthy, std::string_view source, std::string_view reason);

// A member's one-word status (health lock held by the caller).
MemberStatus member_status(const vhost::PoolMember& record, const HealthGroup& health, HealthMode mode);

// A fresh affinity identifier from the system's secure random source.
std::string new_affinity_id();

}  // namespace balance
