#pragma once
// Byte ranges served from stored objects: one "bytes=" range of a GET request.

#include <cstdint>
#include <optional>
#include <string_view>

#include "http/headers.h"
#include "http/method.h"

namespace cache {

struct RangeRequest {
    enum class Kind : std::uint8_t { none, unsupported, from, from_to, suffix };
    Kind kind = Kind::none;
    std::uint64_t first = 0;  // from, from_to: start; suffix: length
    std::uint64_t last = 0;   // from_to: end (inclusive)

    static RangeRequest from(std::uint64_t start) { return {Kind::from, start, 0}; }
    static RangeRequest from_to(std::uint64_t start, std::uint64_t end) { return {Kind::from_to, start, end}; }
    static RangeRequest suffix(std::uint64_t length) { return {Kind::suffix, length, 0}; }
    bool served() const { return kind == Kind::from || kind == Kind::from_to || kind == Kind::suffix; }
    friend bool operator==(const RangeRequest&, const RangeRequest&) = default;
};

RangeRequest request_range(const http::Method& method, const http::Headers& request);

// Whether an If-Range value lets a range be served from a stored head: a strong entity tag equal
// to the stored strong ETag, or a date equal to a strong stored Last-Modified (one that the
// stored Date is at least one second later than).
bool if_range_matches(std::string_view if_range, const http::Headers& stored);

}  // namespace cache
