#pragma once
// What an HTTP/3 request head may not carry (RFC 9114 section 4.2): connection-specific fields,
// a te other than "trailers", and a content-length that is repeated or no decimal number.

#include <cstdint>
#include <optional>

#include "http/headers.h"

namespace http3 {

// True when the head must be refused (the caller resets the stream with H3_MESSAGE_ERROR).
bool invalid_headers(const http::Headers& headers);

// The first content-length as a number: visible ASCII, an optional "+", then decimal digits
// within 64 bits; nothing otherwise.
std::optional<std::uint64_t> declared_length(const http::Headers& headers);

}  // namespace http3
