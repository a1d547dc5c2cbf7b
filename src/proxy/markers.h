#pragma once
// Response markers: small typed extensions by which the stages of the pipeline tell the
// observation layer what a response is. Markers of other modules: pages::LocalPageMarker and
// pages::WelcomeMarker (src/pages/markers.h), tinyauth::AuthenticationFailure
// (model/tinyauth/failure.h), transform::Applied and transform::CachedTransformed
// (transform/records.h), compression::AppliedEncoding and compression::Skip
// (model/compression/policy.h).

#include <chrono>
#include <cstdint>
#include <string>

namespace proxy {

// Built by proxy::error: the local-page cache policy applies, no cache annotation.
struct LocalGeneratedResponse {};

// The backend that answered (an origin was contacted); its id for the backend header.
struct OriginBackend {
    std::string id;
};

// The origin's response-header latency.
struct OriginTiming {
    std::chrono::steady_clock::duration latency{};
};

// The response header rules were applied already: none again, no cache annotation.
struct ResponseRulesApplied {};

// A redirect host answered; `http3_enabled` is that host's switch (false: alt-svc removed).
struct RedirectResponse {
    bool http3_enabled = false;
};

// A 404 host answered; `http3_enabled` is that host's switch (false: alt-svc removed). Its
// cache headers are removed.
struct LocalHostResponse {
    bool http3_enabled = false;
};

namespace websocket {

// The response of an established HTTP/1.1 or HTTP/2 tunnel: its body is the tunnel's stream
// (no body idle timer, the tunnel watches idleness), and it is no failed handshake. Holds no
// owned text, so inserting it never allocates.
struct TunnelResponse {
    std::uint64_t tunnel_id = 0;
    std::uint8_t transport = 0;  // 1 HTTP/1.1 upgrade, 2 HTTP/2 extended CONNECT
};

// An HTTP/3 tunnel handed to the HTTP/3 request loop; no failed handshake either.
struct H3Tunnel {
    std::uint64_t tunnel_id = 0;
};

}  // namespace websocket

}  // namespace proxy
