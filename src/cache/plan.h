#pragma once
// Whether an origin response may be stored, and with which freshness.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/key.h"
#include "cache/reason.h"
#include "http/headers.h"
#include "model/cache/settings.h"

namespace cache {

struct Plan {
    std::optional<std::uint64_t> content_length;
    std::vector<std::string> vary;
    std::chrono::steady_clock::time_point planned_at;
    Duration age_at_store;
    std::uint64_t ttl = 0;
    std::uint64_t stale_while_revalidate = 0;
    std::uint64_t stale_if_error = 0;
    bool must_revalidate = false;
    bool proxy_revalidate = false;
    bool requires_revalidation = false;

    // The same plan without that Vary name (ASCII case-insensitive).
    Plan without_vary(std::string_view name) const;
    // The plan an object with that head is stored under: a body in a content coding other than
    // identity varies on accept-encoding whatever the origin's Vary says, so it only ever goes to
    // a client that sent the same Accept-Encoding.
    Plan for_stored_head(const http::Headers& head) const;
    // What an object planned both ways obeys: the shorter lifetimes, every flag, both Vary
    // lists, the other plan's length, and the larger age at the later instant.
    Plan restrict(const Plan& other) const;
};

// The plan of a response, or nothing when it may not be stored. `delay`: the time from the
// start of the upstream exchange to now.
std::optional<Plan> plan(std::uint16_t status, const http::Headers& response, const Settings& settings,
                         std::chrono::nanoseconds delay);
// The same against a given wall clock and monotonic instant.
std::optional<Plan> plan_at(std::uint16_t status, const http::Headers& response, const Settings& settings,
                            std::chrono::nanoseconds delay, std::chrono::system_clock::time_point now,
                            std::chrono::steady_clock::time_point planned_at);

// The reason code of a response whose plan was refused.
Reason response_reason(std::uint16_t status, const http::Headers& response, bool cookie_ignored);

// The head declares a content coding other than identity (an unreadable Content-Encoding
// counts as one).
bool content_coded(const http::Headers& response);

// Some Vary member names that header (ASCII case-insensitive; "*" names none).
bool varies_on(const http::Headers& response, std::string_view name);

}  // namespace cache
