#pragma once
// The response cache on the backend stage's road: admission and the two request policies, the
// ticket, the lookup and the answers given from the cache, only-if-cached, request collapsing,
// the cache's changes to the upstream request, stale answers, the storage plans, the origin's
// revalidation answers, recording, the fill and the refresh scheduling.
//
// The stage calls these in its order (see README.md): admission, first policy, ticket, the
// answer from the cache, the upstream changes, then either a stale answer or the origin's head,
// and the final response. The state lives in `CacheRoad`, kept in the stage's recycled block; the
// stage reads none of the cache's settings and asks the road. Every decision is recorded once per
// request in the cache's tallies and the exchange record.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "cache/cache.h"
#include "http/message.h"
#include "proxy/flow.h"

namespace proxy {

// What keeps the origin's answer from the client; each has its own setting for a stale answer.
struct StaleTrigger {
    enum class Kind : std::uint8_t { deadline, failure, status, collapse_timeout };
    Kind kind = Kind::deadline;
    const base::Error* failure = nullptr;  // `failure`: the exchange's last error
    std::uint16_t status = 0;              // `status`: the origin's status

    static StaleTrigger deadline() { return {}; }
    static StaleTrigger of_failure(const base::Error& error) { return {Kind::failure, &error, 0}; }
    static StaleTrigger of_status(std::uint16_t status) { return {Kind::status, nullptr, status}; }
    static StaleTrigger collapse_timeout() { return {Kind::collapse_timeout, nullptr, 0}; }
};

struct CacheRoad {
    // The cache's part in a request. `bypassed` from admission on until the ticket step, which leaves
    // it there (a bypass reason, or no ticket issued) or makes it `passing` or `ticketed`.
    enum class State : std::uint8_t {
        none,      // the cache takes no part (no cache in the process)
        bypassed,  // no ticket: nothing is looked up or stored
        passing,   // the key passes: no ticket, no lookup and no fill; the origin's answer is planned
                   // only to see whether the pass goes on or ends
        ticketed,  // the ticket beside the state
    };

    cache::Cache* cache = nullptr;
    State state = State::none;
    // The settings in force: the route's vhost's resolved settings, else the global section (a
    // view into the pinned snapshot).
    const cache::Settings* settings = nullptr;
    std::string_view scope;   // the vhost id, empty without a vhost
    std::string_view domain;  // the request host

    std::optional<cache::Reason> bypass_reason;
    std::optional<cache::Reason> revalidate_reason;
    std::optional<cache::Reason> freshness_reason;
    // Why the origin's response head may not be stored (a ticket without a first plan).
    std::optional<cache::Reason> response_reason;

    bool body_empty = false;
    bool ignore_cookies = false;
    // The request's Cookie was left out of its key: a fill needs the origin's explicit consent.
    bool cookie_ignored = false;
    bool only_if_cached = false;
    cache::RangeRequest range;
    bool has_range = false;
    std::optional<std::string> if_range;

    // Held in `ticketed` only.
    std::optional<cache::Ticket> ticket;
    // The request's base key (with a ticket, or passing).
    cache::Key base_key{};
    std::optional<cache::Revalidation> revalidation;
    bool must_revalidate = false;
    bool validators_applied = false;
    bool miss_recorded = false;
    bool head_as_get = false;
    // The client's conditional fields, kept when the cache's validators join the request.
    std::optional<http::Headers> client_conditionals;
    std::uint8_t collapse_attempts = 0;
    // The client's own If-None-Match or If-Modified-Since went to the origin.
    bool client_conditional = false;
    std::optional<cache::FillLeaderGuard> fill_leader;
    std::optional<cache::Plan> first_plan;
    // An unsafe method's target as the client sent it: its success invalidates it.
    std::optional<std::string> unsafe_target;
    // The request's executor: background refreshes start on it.
    boost::asio::any_io_executor executor;

    bool active() const { return state != State::none; }
    // The cache plans the origin's answer: a ticket, or a passing key.
    bool planned() const { return state == State::passing || state == State::ticketed; }
    // A HEAD went out as GET: the client's request is a HEAD again for its answer, which is built
    // once a fill has read the body.
    bool head_sent_as_get() const { return head_as_get; }
    // The request's scheme and its authority as keys see them (empty when not visible text).
    std::string_view scheme(const Flow& flow) const;
    std::string_view authority(const Flow& flow) const;
};

// Admission (before the body probe): the settings, the exchange's flags and the pre-admission
// reason. Returns whether a GET's body may be probed (no pre-admission reason).
bool cache_admit(CacheRoad& road, Flow& flow, const config::CompiledRoute& route, bool admin_plane);

// The first request policy, on the client's request (after the body probe).
void cache_first_policy(CacheRoad& road, const Flow& flow);

// On the upstream head after its first pass (the target still the client's): the range, the
// second policy, the base key, and the ticket unless the key passes.
void cache_issue_ticket(CacheRoad& road, const Flow& flow);

// The answers from the cache before the origin: the lookup and the answers it gives (fresh,
// conditional, range and stale hits), the recording of a bypass or miss, only-if-cached, then
// request collapsing (a collapsed hit or a stale answer). True when `out` holds the answer.
struct RefreshSource;
boost::asio::awaitable<bool> cache_answer(CacheRoad& road, Flow& flow, const RefreshSource& source,
                                          std::string_view backend_id, std::optional<http::Response>& out);

// The cache's changes to the upstream request after its second pass: the validators, HEAD sent
// as GET, Accept-Encoding removed for any Range.
void cache_change_upstream(CacheRoad& road, http::Request& upstream);

// The stale answer for what kept the origin's answer from the client, or nothing: the trigger's
// setting is off, no stored object, outside its stale-if-error window, or the client asked for
// validation. `timing` is the time since the upstream exchange started, when known.
std::optional<http::Response> answer_stale(CacheRoad& road, Flow& flow, const StaleTrigger& trigger,
                                           std::optional<std::chrono::steady_clock::duration> timing,
                                           std::string_view backend_id);

// The origin's response head as received: the first storage plan and its refusal reason, an
// unsafe method's invalidation, and the compression marker of a private or no-transform answer
// or a range request.
void cache_origin_head(CacheRoad& road, const Flow& flow, http::Response& response,
                       std::chrono::nanoseconds since_start);

// The final response: the answer to the cache's own revalidation, or the second plan, the
// recording, the fill, the refresh scheduling and the annotation.
// True when the response's body now fills the cache.
bool cache_finish(CacheRoad& road, Flow& flow, const RefreshSource& source, http::Response& response,
                  std::chrono::nanoseconds since_start);

}  // namespace proxy
