#pragma once
// Compression on the way out: a body encoded with a content coding as it streams, and the
// compression step that decides whether an eligible response is worth it and rewrites it.

#include <cstdint>

#include "http/body.h"
#include "http/message.h"
#include "model/compression/policy.h"
#include "model/compression/settings.h"

namespace compression {

// The size of the encoder's output frames (except the last of a flush or of the stream).
inline constexpr std::size_t kEncoderOutputBytes = 4096;

// `body` encoded with `coding` (identity: `body` itself) as its frames arrive, at the fastest
// level of each encoder. Whenever the body has no frame ready (its poll() answers nothing) the
// encoder flushes what it took, so a stream that trickles reaches the client as it is sent.
// Trailers follow the last output; the body's error, or the encoder's, ends the stream as an
// error. The encoder's waits are the body's: a watch given to it watches them.
http::Body encoded(http::Body body, Coding coding);

// For a response that passed compression::eligible, with the coding negotiated for its request:
// when the body is worth compressing, appends the "vary" value and, unless the coding is
// identity, marks the headers encoded and replaces the body by its encoding.
void encode(http::Response& response, Coding coding, const Settings& settings);

}  // namespace compression
