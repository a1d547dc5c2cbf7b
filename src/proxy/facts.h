#pragma once
// The fact steps: the TLS flag, the request's authority and host, the pinned snapshot, the
// routing path and the host lookups of that snapshot (one resolve walk). They never answer: a
// failure is recorded as the flow's Refusal, which the forwarder answers with its 400, while the
// observation layer still decorates by whatever was found.

#include <optional>
#include <string_view>

#include "http/message.h"
#include "proxy/flow.h"

namespace proxy {

// The request's authority, or none when it has no usable one.
// HTTP/2 and HTTP/3: the target's authority (absolute form "<scheme>://<authority><path>"), not
// empty, without control characters other than tab and without DEL; the scheme must be "https"
// over TLS and "http" otherwise; at most one Host header, textual and equal to the authority
// ignoring ASCII case. HTTP/1.x: an origin-form or asterisk target and exactly one Host header,
// whose value is the answer.
std::optional<std::string_view> effective_host(const http::Request& request, bool tls);

// The request path without query, "/" when the target has none.
std::string_view request_path(std::string_view target);

// Fills the flow's fact fields (snapshot, tls, peer and local must be set).
void learn_facts(Flow& flow);

}  // namespace proxy
