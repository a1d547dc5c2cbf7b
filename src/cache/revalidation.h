#pragma once
// Validators between the cache and the origin (revalidating a stored object) and between a
// client and the cache (answering a conditional request from a stored head).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cache/entry.h"
#include "cache/key.h"
#include "cache/range.h"
#include "cache/reason.h"
#include "http/headers.h"
#include "http/message.h"

namespace cache {

// A copy of a stored object taken before the origin is asked.
struct Revalidation {
    SharedHeaders headers;
    Duration resident_age;
    std::optional<std::string> origin_etag;
    std::optional<std::string> origin_last_modified;
    Body body;
    std::uint64_t hits = 0;
    Key key{};
    std::uint64_t age = 0;
    std::uint64_t ttl = 0;
    std::uint64_t stale_if_error = 0;
    bool transformed = false;
    bool skip_compression = false;
    bool fresh = false;
    bool must_revalidate = false;
    bool proxy_revalidate = false;
    // The stored response said no-cache: never served without revalidation, stale or not.
    bool requires_revalidation = false;

    std::optional<Reason> request_freshness_revalidation_reason(const http::Headers& request) const;
    // Puts the stored validators into the upstream request; true when they are in.
    bool apply_validators(http::Headers& upstream) const;
    // The 304's fields merged into the stored head, keeping the stored ETag of a transformed body.
    http::Headers merge_validation_headers(const http::Headers& not_modified) const;
    http::Response response(http::Headers headers) const;
    http::Response response_with_range(http::Headers headers, RangeRequest range,
                                       std::optional<std::string_view> if_range) const;
};

// The stored (or merged) head satisfies the client's If-None-Match or If-Modified-Since.
bool conditional_not_modified(const http::Headers& request, const http::Headers& stored);
// The 304 form of an answer.
http::Response make_not_modified(http::Response response);
// The stored head updated with a 304's fields.
http::Headers merge_revalidated_headers(const http::Headers& stored, const http::Headers& not_modified);

// The head of an object about to be stored: a Date when it has none, without the request id and
// the cache's own status fields.
void prepare_stored_head(http::Headers& head);

}  // namespace cache
