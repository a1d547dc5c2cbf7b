#pragma once
// The cache status headers of an answer.

#include <cstdint>
#include <string_view>

#include "http/headers.h"
#include "model/cache/settings.h"

namespace cache {

void annotate(const Settings& settings, http::Headers& response, std::string_view decision, std::uint64_t hits,
              std::uint64_t ttl_remaining);
void annotate_reason(const Settings& settings, http::Headers& response, std::string_view decision, std::uint64_t hits,
                     std::uint64_t ttl_remaining, std::string_view reason);
void annotate_transformed(const Settings& settings, http::Headers& response, bool transformed);
void annotate_resident_age(const Settings& settings, http::Headers& response, std::uint64_t resident_seconds);

}  // namespace cache
