#pragma once
// The backend stage's body transformation: what it learns of the client request before the
// request is rewritten for the backend, what it records of the origin response as it arrives
// (before hop-by-hop removal and header rules), and the timed run of `transform::apply` with its
// metrics, its failure answer and its log event.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"

namespace proxy {

struct Flow;

struct TransformPlan {
    // The step runs: the vhost's settings are enabled, the client sent no Range header and the
    // request is no WebSocket handshake.
    bool run = false;
    // The client's path and query as received.
    std::string path;
    // The origin response carried Cache-Control no-transform (set by `note_origin_response`).
    bool origin_no_transform = false;
};

// Called while the request is still the client's: also writes the exchange record's
// `transform_effective_enabled` (the vhost has enabled transform settings).
TransformPlan plan_transform(Flow& flow);

// Called on the origin response as received: notes its no-transform directive (when the step
// runs) and attaches its validators.
void note_origin_response(TransformPlan& plan, http::Response& response);

// Runs the step on the processed response (only when `plan.run`): the transformed or untouched
// response, or, when the origin body could not be read, the 502 local error, with the error
// counted, the exchange's cache reason "transform_error" and a debug event.
boost::asio::awaitable<http::Response> transform_response(Flow& flow, const TransformPlan& plan,
                                                          http::Response response);

}  // namespace proxy
