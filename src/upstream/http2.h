#pragma once
// Private to src/upstream: HTTP/2 client sessions over a connected transport. One session carries
// any number of concurrent exchanges; it lives on the worker that opened it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "upstream/client.h"
#include "upstream/connector.h"

namespace upstream {

class H2Session;

// Starts a session on `transport` (the connection preface and SETTINGS go out at once) and its
// read loop.
base::Result<std::shared_ptr<H2Session>> start_h2(std::unique_ptr<Transport> transport, std::string key,
                                                  const ClientSettings& settings);

// Whether the session can take another exchange.
bool h2_usable(const H2Session& session);
const std::string& h2_key(const H2Session& session);
void h2_close(H2Session& session);
// Since when the session has carried no exchange; nothing while it carries one.
std::optional<std::chrono::steady_clock::time_point> h2_idle_since(const H2Session& session);
// From now on the session belongs to a worker's idle pool, which closes it.
void h2_mark_pooled(H2Session& session);

// One exchange on the session. An Extended CONNECT (a CONNECT whose head carries
// `http::ConnectProtocol`) fails as a protocol error unless the peer announced
// SETTINGS_ENABLE_CONNECT_PROTOCOL.
boost::asio::awaitable<SendResult> h2_send(std::shared_ptr<H2Session> session, const http::Request& head,
                                           const SplitUri& uri, http::Body body);

}  // namespace upstream
