#pragma once
// The transform step of an origin response: decides whether the body may be minified, reads
// it whole (within the settings' body limit), decodes it, runs the kind's minifier and rewrites
// the head for the new body. Every refusal and every decoding or minifier failure leaves the
// response as the origin sent it, with a `SkipReason`; only a failure to read the origin body
// is an error.
//
// The caller (the forwarder, after the response header rules and before the cache) runs it only
// for a request without Range, not a WebSocket upgrade, on a vhost whose settings are enabled;
// it times the step and records the outcome in `transform::Metrics`:
//   success  -> Metrics::record_response(vhost, response, elapsed)
//   error    -> Metrics::record_error(vhost, elapsed), the cache reason "transform_error", the
//               DEBUG event "static response transformation failed" (field `error`) and the
//               local 502 "ZelGate: upstream response body could not be transformed\n".

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"
#include "base/error.h"
#include "http/message.h"
#include "model/transform/settings.h"

namespace transform {

namespace asio = boost::asio;

// Bodies larger than this on the wire are decoded, minified and hashed on the blocking pool.
inline constexpr std::size_t kInlineWorkBytes = 64 * 1024;

// The text of the local answer when the step fails.
inline constexpr std::string_view kFailureText = "ZelGate: upstream response body could not be transformed\n";

struct ApplyOptions {
    // The longest wait for each frame of the origin body (the response body idle timeout); a
    // stall is a read error. Zero waits without limit.
    std::chrono::steady_clock::duration frame_timeout{};
    // Where large bodies are worked on; without a pool every body is worked on inline.
    base::BlockingPool* pool = nullptr;
};

// `path`: the client request's path as received (the query is ignored), "/" when it has none.
// `origin_no_transform`: `no_transform` of the origin response's headers as received, before
// hop-by-hop removal and header rules.
asio::awaitable<base::Result<http::Response>> apply(http::Response response, std::string path, Settings settings,
                                                    bool origin_no_transform, ApplyOptions options = {});

}  // namespace transform
