#pragma once
// The observation layer around the forwarder: every proxied request is pinned to one snapshot,
// counted, held to the in-flight limit and given its exchange record and metered request body;
// every response leaves decorated (error pages, header rules, timing, backend, security, server,
// diagnostic and Alt-Svc headers, compression, local-page cache policy), with its final status
// on the record and a metered body.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"
#include "proxy/flow.h"
#include "proxy/services.h"

namespace proxy {

namespace asio = boost::asio;

// The vhost and route response decoration uses: what the host facts found (no vhost without a
// local address or usable host; no route without a usable path).
struct ResponseContext {
    const config::CompiledFrontend* frontend = nullptr;
    const config::CompiledRoute* route = nullptr;
};

ResponseContext response_context(const Flow& flow);

// Handles one request (which must carry server::PeerAddr and server::LocalAddr) and answers it.
// `services` and `request` outlive the returned awaitable.
asio::awaitable<http::Response> observe(const std::shared_ptr<const Services>& services, http::Request& request);

}  // namespace proxy
