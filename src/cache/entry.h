#pragma once
// Stored objects: a hot object (`Entry`), a cold index record (`ColdEntry`) and the answer a
// lookup gives (`Hit`).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/key.h"
#include "cache/range.h"
#include "http/headers.h"
#include "http/message.h"

namespace cache {

using Body = std::shared_ptr<const std::string>;
using SharedHeaders = std::shared_ptr<const http::Headers>;
using MonoTime = std::chrono::steady_clock::time_point;

struct Entry {
    SharedHeaders headers;  // never null once stored
    std::vector<std::string> vary;
    std::string scope, scheme, authority, domain, path, target;
    std::vector<std::string> tags;
    std::chrono::system_clock::time_point created_at;
    MonoTime stored_instant;
    MonoTime last_access;
    MonoTime resident_since;
    Duration resident_age_at_store;
    Duration age_at_store;
    std::optional<std::string> origin_etag, origin_last_modified;
    Body body;  // never null once stored
    Key base_key{};
    std::uint64_t ttl = 0;
    std::uint64_t stale_while_revalidate = 0;
    std::uint64_t stale_if_error = 0;
    std::uint64_t size = 0;
    std::uint64_t sequence = 0;
    std::uint64_t hits = 0;
    bool must_revalidate = false;
    bool proxy_revalidate = false;
    bool transformed = false;
    bool skip_compression = false;
    bool requires_revalidation = false;

    // HTTP age now (saturating).
    Duration age(MonoTime now) const { return age_at_store.plus(now - stored_instant); }
    std::size_t body_size() const { return body ? body->size() : 0; }
};

// The accounted size of an object: body part + per header field (name + value + 32) + the
// texts that identify it + tags + 256.
std::uint64_t accounted_size(std::uint64_t body_part, const http::Headers& headers, std::string_view scope,
                             std::string_view scheme, std::string_view authority, std::string_view domain,
                             std::string_view target, const std::vector<std::string>& tags);

Duration hot_resident_age(const Entry& entry, MonoTime now);
inline Duration hot_resident_age(const Entry& entry) {
    return hot_resident_age(entry, std::chrono::steady_clock::now());
}

struct ColdEntry {
    Key key{};
    Key base_key{};
    std::vector<std::string> vary;
    std::uint64_t revision = 0;
    std::string scope, scheme, authority, domain, path, target;
    std::vector<std::string> tags;
    std::chrono::system_clock::time_point created_at;
    SharedHeaders headers;
    // Plain text: a path object keeps a heap copy of each of its components, several times
    // the text itself, and the cold index holds these for every object.
    std::string body_path, json_path;
    std::uint64_t body_bytes = 0;
    std::string body_sha256;
    std::uint64_t stored_at = 0;    // wall-clock ms
    std::uint64_t last_access = 0;  // wall-clock ms
    std::uint64_t size = 0;
    std::uint64_t age_at_store_seconds = 0;
    std::uint64_t resident_age_at_store_seconds = 0;
    std::uint64_t ttl = 0;
    std::uint64_t stale_while_revalidate = 0;
    std::uint64_t stale_if_error = 0;
    bool must_revalidate = false;
    bool proxy_revalidate = false;
    std::optional<std::string> origin_etag, origin_last_modified;
    bool transformed = false;
    bool skip_compression = false;
    bool requires_revalidation = false;
    std::uint64_t hits = 0;
    std::uint64_t sequence = 0;
    std::uint64_t created_sequence = 0;
    std::uint64_t active_reads = 0;

    ColdEntry clone() const { return *this; }
    // Age in whole seconds at wall-clock `now_ms` (saturating; a clock behind adds nothing).
    std::uint64_t age_seconds(std::uint64_t now_ms) const;
    std::uint64_t resident_seconds(std::uint64_t now_ms) const;
};

// A usable stored object, as a lookup answers it.
struct Hit {
    http::Response response;
    Body body;
    std::uint64_t hits = 0;
    std::uint64_t ttl_remaining = 0;
    std::uint64_t resident_age = 0;
    bool transformed = false;
    bool stale = false;
    bool stale_while_revalidate_hit = false;

    // The 206 or 416 answer for a served range, or this hit unchanged when If-Range does not
    // match.
    Hit apply_range(RangeRequest range, std::optional<std::string_view> if_range) &&;
};

// Bytes [offset, offset + length) of a stored body as a response body, without a copy (clamped
// to the body's size).
http::Body shared_slice(Body bytes, std::uint64_t offset, std::uint64_t length);

// The response of an answer from a stored object: status 200, the head with "age" set, the
// body, and the markers of a transformed or compression-skipping object.
http::Response stored_response(http::Headers headers, const Body& body, bool transformed, bool skip_compression);

}  // namespace cache
