#pragma once
// The response cache on the backend stage's road: admission and the two request policies, the
// ticket, the lookup and the answers given from the cache, only-if-cached, request collapsing,
// the cache's changes to the upstream request, stale answers, the storage plans, the origin's
// revalidation answers, recording, the fill and the refresh scheduling.
//
// The stage calls these in its order (see README.md); the state lives in `CacheRoad`, kept in the
// stage's recycled block. Every decision is recorded once per request in the cache's tallies and
// the exchange record.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cache/cache.h"
#include "http/message.h"
#include "proxy/flow.h"

namespace proxy {

struct CacheRoad {
    // None: the cache takes no part (no cache in the process, or no route).
    cache::Cache* cache = nullptr;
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

    std::optional<cache::Ticket> ticket;
    // The request's base key (with a ticket, or passing).
    cache::Key base_key{};
    // The key passes: no ticket, no lookup and no fill; the origin's answer is planned only to
    // see whether the pass goes on or ends.
    bool passing = false;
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

    bool active() const { return cache != nullptr; }
    // The cache plans the origin's answer: a ticket, or a passing key.
    bool planned() const { return ticket.has_value() || passing; }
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

// The lookup and the answers it gives (fresh, conditional, range and stale hits), the
// recording of a bypass or miss, and only-if-cached. True when `out` holds the answer.
struct RefreshSource;
boost::asio::awaitable<bool> cache_lookup(CacheRoad& road, Flow& flow, const RefreshSource& source,
                                          std::optional<http::Response>& out);

// Request collapsing: true when `out` holds the answer (a collapsed hit or a stale answer).
boost::asio::awaitable<bool> cache_collapse(CacheRoad& road, Flow& flow, const RefreshSource& source,
                                            std::string_view backend_id, std::optional<http::Response>& out);

// The cache's changes to the upstream request after its second pass: the validators, HEAD sent
// as GET, Accept-Encoding removed for any Range.
void cache_change_upstream(CacheRoad& road, http::Request& upstream);

// The stale answer, or nothing (no stored object, outside its stale-if-error window, or the
// client asked for validation).
std::optional<http::Response> answer_stale(CacheRoad& road, Flow& flow, cache::Reason reason,
                                           std::optional<std::chrono::steady_clock::duration> timing,
                                           std::string_view backend_id);

// The origin's response head as received: the first storage plan and its refusal reason.
void cache_note_head(CacheRoad& road, const http::Response& response, std::chrono::nanoseconds since_start);

// The final response: the answer to the cache's own revalidation, or the second plan, the
// recording, the fill, the refresh scheduling and the annotation.
// True when the response's body now fills the cache.
bool cache_finish(CacheRoad& road, Flow& flow, const RefreshSource& source, http::Response& response,
                  std::chrono::nanoseconds since_start);

// An unsafe method's success: every stored variant of its target goes.
void cache_invalidate_unsafe(const CacheRoad& road, const Flow& flow, std::uint16_t status);

}  // namespace proxy
