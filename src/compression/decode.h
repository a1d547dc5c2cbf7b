#pragma once
// Bounded decoders for the content codings a body may arrive in. A decoder reads from a buffer
// and stops as soon as its output would pass the caller's limit, so a small compressed body can
// never expand beyond that limit in memory.
//
// A body is decoded whole or not at all: a truncated stream, a damaged one and bytes after the
// end of the last stream are all errors; gzip bodies may hold several members, zstd bodies
// several frames.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "model/compression/policy.h"

namespace compression {

// "identity", "gzip", "deflate", "br", "zstd".
std::string_view name(Coding coding);

struct DecodeFailure {
    // The output would have exceeded the limit (the decoder stopped there); otherwise the
    // input is not a valid stream of the coding.
    bool over_limit = false;
    base::Error error;
};

using Decoded = std::expected<std::string, DecodeFailure>;

// The gzip file format: every member, in order.
Decoded decode_gzip(std::string_view body, std::uint64_t limit);
// A zlib stream.
Decoded decode_zlib(std::string_view body, std::uint64_t limit);
// A raw deflate stream.
Decoded decode_raw_deflate(std::string_view body, std::uint64_t limit);
// The "deflate" content coding: a zlib stream, or, when the body is not one, a raw deflate
// stream (the second attempt's outcome is final; an over-limit first attempt is not retried).
Decoded decode_deflate(std::string_view body, std::uint64_t limit);
// A Brotli stream.
Decoded decode_brotli(std::string_view body, std::uint64_t limit);
// One or more Zstandard frames; windows above 8 MiB are refused.
Decoded decode_zstd(std::string_view body, std::uint64_t limit);

// Dispatches on the coding; identity copies the body (failing over the limit).
Decoded decode(std::string_view body, Coding coding, std::uint64_t limit);

}  // namespace compression
