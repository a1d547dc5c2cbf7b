#pragma once
// The pure decisions of the transform step: whether a response may be transformed, which kind
// its body is, how it is coded, decoding within the body limit, the entity tag of a new body
// and the Vary rewrite of a body that no longer depends on Accept-Encoding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "compression/decode.h"
#include "http/headers.h"
#include "model/transform/settings.h"
#include "transform/transformer.h"

namespace transform {

// Some Cache-Control value (every header line) carries the no-transform directive.
bool no_transform(const http::Headers& headers);

// The kind the first Content-Type value names, if any.
std::optional<ContentKind> content_type_kind(const http::Headers& headers);

// The kind the path's extension names, when the settings list that extension; the text after
// the first "?" is ignored.
std::optional<ContentKind> extension_kind(std::string_view path, const Settings& settings);

// The coding of the first Content-Encoding value (identity without one); nullopt when it is
// not one the step decodes.
std::optional<compression::Coding> supported_encoding(const http::Headers& headers);

// The body decoded, at most `limit` bytes.
base::Result<std::string> decode(std::string_view body, compression::Coding coding, std::uint64_t limit);

// The strong entity tag of a transformed body: "zelgate-" and the SHA-256 of the body in hex,
// in double quotes.
std::string transformed_etag(std::string_view body);

// Removes accept-encoding (and repeated names) from the Vary headers, leaving one header or
// none; headers holding "*" or bytes outside tab and visible ASCII are left as they are.
void drop_vary_accept_encoding(http::Headers& headers);

// A Content-Length value as the step accepts it: visible ASCII, an optional "+", decimal digits
// fitting 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

}  // namespace transform
