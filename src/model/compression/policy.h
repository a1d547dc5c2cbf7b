#pragma once
// What may be compressed and with which coding: the pure decisions of the compression step.
// The step runs on the finished response near the end of the response path; the streaming
// encoders that replace the body are not part of this header.

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/compression/settings.h"

namespace http {
class Headers;
class Extensions;
class Method;
}  // namespace http

namespace compression {

// Content codings, identity meaning "not compressed".
enum class Coding : std::uint8_t { identity, gzip, br, zstd, deflate };

// The Content-Encoding token of a coding ("identity" for identity).
std::string_view token(Coding coding);

// Response extension: never compress this response.
struct Skip {};

// Response extension: the coding the response was compressed with.
struct AppliedEncoding {
    Coding coding = Coding::identity;  // identity: none

    // Trimmed, ASCII-lower-cased "gzip", "br", "zstd" or "deflate"; anything else is none.
    static AppliedEncoding from_header(std::string_view content_encoding);
    bool none() const { return coding == Coding::identity; }

    friend bool operator==(const AppliedEncoding&, const AppliedEncoding&) = default;
};

// The size predicate: a known size passes when it is at least min_bytes; an unknown size passes.
// The size comes from Content-Length when it is a plain decimal number, else from the body's
// exact length.
struct MinimumSize {
    std::uint64_t min_bytes = 1024;

    bool passes(const http::Headers& response, std::optional<std::uint64_t> exact_body_length) const;
};

// True when the map sets a cookie or a usable Cache-Control value holds the directive "private",
// "no-transform" or "no-store" (arguments allowed).
bool private_or_no_transform(const http::Headers& headers);

// True when a usable Cache-Control value has an item that is exactly "no-transform" (any case).
bool no_transform(const http::Headers& headers);

// Whether a Content-Type value names a compressible kind (text, JSON, JavaScript, XML, WASM, SVG,
// +json and +xml types; never event streams).
bool compressible_content_type(std::string_view content_type);

// Whether compression may be tried at all. The request data are those the client sent.
bool eligible(std::uint16_t status, const http::Headers& response_headers, const http::Extensions& response_extensions,
              const http::Method& request_method, const http::Headers& request_headers, const Settings& settings);

// The coding chosen from the request's Accept-Encoding fields among the enabled ones: highest
// q-value first, ties broken in the order zstd, br, gzip, deflate, identity.
Coding negotiate(const http::Headers& request_headers, const Settings& settings);

// Whether the body is worth compressing: not encoded yet, not a range, big enough (at least 32
// bytes and at least min_bytes when the size is known), and not a type that is already compact
// or streamed (gRPC, images other than SVG, event streams).
bool worth_compressing(const http::Headers& response_headers, std::optional<std::uint64_t> exact_body_length,
                       const Settings& settings);

struct Decision {
    enum class Action : std::uint8_t {
        leave,      // response unchanged
        vary_only,  // add "vary: accept-encoding" but send it uncompressed
        compress,   // add the vary value and compress with `coding`
    };
    Action action = Action::leave;
    Coding coding = Coding::identity;

    friend bool operator==(const Decision&, const Decision&) = default;
};

// The whole decision of the compression step for one response.
Decision decide(std::uint16_t status, const http::Headers& response_headers,
                const http::Extensions& response_extensions, std::optional<std::uint64_t> exact_body_length,
                const http::Method& request_method, const http::Headers& request_headers, const Settings& settings);

// Appends "vary: accept-encoding" unless some Vary value already mentions accept-encoding.
void add_vary_accept_encoding(http::Headers& response_headers);

// Header changes of a response compressed with `coding`: Content-Length and Accept-Ranges go,
// Content-Encoding is set, a strong ETag becomes weak, digests go. Returns the applied encoding.
AppliedEncoding mark_encoded(http::Headers& response_headers, Coding coding);

// Applies a decision's header changes: the vary value for vary_only and compress, and
// mark_encoded for compress. Returns the applied encoding of a compressed response.
std::optional<AppliedEncoding> apply_headers(http::Headers& response_headers, const Decision& decision);

}  // namespace compression
