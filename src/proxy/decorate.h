#pragma once
// The decoration every proxied response leaves with: Server-Timing, the backend headers, the
// security, server, diagnostic, authentication cache-policy and Alt-Svc headers, and the cache
// headers of local pages. None of them fails; a value that would not be a valid header value is
// not written.

#include <chrono>
#include <cstdint>
#include <string_view>

#include "config/snapshot.h"
#include "http/message.h"
#include "http3/advertise.h"
#include "net/address.h"
#include "proxy/body/exchange.h"

namespace proxy {

// With the vhost's timing_headers on: server-timing becomes "proxy;dur=<ms>", then
// "origin;dur=<ms>" (a member's response: `origin_latency`) and "cache;desc=\"HIT|MISS|BYPASS\""
// (a cache result).
void apply_timing_headers(http::Response& response, const config::CompiledFrontend* frontend,
                          const body::Exchange& exchange, const std::chrono::steady_clock::duration* origin_latency);

// Removes the three backend headers whatever the vhost, then, for a member's response, sets
// x-zel-gate-backend (`backend_id`, backend_header on) and x-zelgate-backend-time
// (`origin_latency`, backend_timing_header on).
void apply_backend_diagnostic_headers(http::Response& response, const config::CompiledFrontend* frontend,
                                      std::string_view backend_id,
                                      const std::chrono::steady_clock::duration* origin_latency);

// With a vhost: its security headers by transport, server header, diagnostic headers,
// "private, no-store" behind an authentication gate, and Alt-Svc when its HTTP/3 is on (removed
// otherwise). Without: the document's server and diagnostic headers and Alt-Svc.
void finish_headers(http::Headers& headers, const config::Snapshot& snapshot, const config::CompiledFrontend* frontend,
                    const net::SocketAddress* local, bool tls, std::uint64_t id,
                    const http3::ListenerTable& listener_bindings);

// Local pages: the cache headers removed, "cache-control: no-store".
void enforce_local_page_no_cache(http::Response& response);

// The minimal welcome page: the twenty decoration headers removed, "cache-control: no-store".
void strip_welcome_decoration(http::Response& response);

// A 404 host's page: the fourteen cache headers removed (nothing added).
void strip_local_host_cache_headers(http::Response& response);

// Milliseconds with exactly two decimals ("12.50").
std::string milliseconds_text(std::chrono::steady_clock::duration d);

}  // namespace proxy
