#pragma once
// The cache status headers of an answer.

#include <cstdint>
#include <string_view>

#include "cache/reason.h"
#include "http/headers.h"
#include "model/cache/settings.h"

namespace cache {

void annotate(const Settings& settings, http::Headers& response, Decision decision, std::uint64_t hits,
              std::uint64_t ttl_remaining);
// The decision is given apart from the reason: a request without a ticket is a bypass whatever
// its reason says.
void annotate_reason(const Settings& settings, http::Headers& response, Decision decision, std::uint64_t hits,
                     std::uint64_t ttl_remaining, Reason reason);
void annotate_transformed(const Settings& settings, http::Headers& response, bool transformed);
void annotate_resident_age(const Settings& settings, http::Headers& response, std::uint64_t resident_seconds);

}  // namespace cache
