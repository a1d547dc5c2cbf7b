#pragma once
// WebSockets carried by HTTP/2 Extended CONNECT: the bytes travel as the DATA frames of the
// client's request stream (toward the backend) and of the 2xx response stream (toward the
// client). Two shapes:
//   - bridged to an HTTP/1.1 backend that switched protocols: a pump task writes the client's
//     frames to the backend connection, and the response body reads the backend connection;
//   - tunnelled to an HTTP/2 backend's own Extended CONNECT: the request and response bodies pass
//     through metering wrappers that end on the session's token.
// Both are watched by an idle watch that cancels a tunnel once nothing moved either way for the
// WebSocket idle timeout. Frames pass as opaque bytes, followed only far enough to know where
// each ends: when the server shuts down, each side whose stream stands between frames gets a
// Close with status 1001 as its last bytes (going_away.h); otherwise a tunnel ends by ending or
// resetting streams and dropping the backend connection.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "base/cancellation.h"
#include "http/body.h"
#include "http/message.h"
#include "http/upgrade.h"
#include "proxy/body/exchange.h"
#include "proxy/reason.h"
#include "proxy/websocket/going_away.h"
#include "proxy/services.h"
#include "proxy/websocket/handshake.h"
#include "proxy/websocket/tunnels.h"
#include "server/extensions.h"

namespace proxy::websocket {

// The transport names of the two shapes, as the tunnel list shows them.
inline constexpr std::string_view kH2ToH1 = "h2-rfc8441-h1-upstream";
inline constexpr std::string_view kH2ToH2 = "h2-rfc8441-h2-upstream";

// The bridge reads the backend in pieces of this size into one buffer per tunnel.
inline constexpr std::size_t kBridgeBuffer = 16384;

// One stream of an HTTP/2 backend tunnel, metered into the session: every data frame adds its
// bytes to the session's direction counter, its last activity and the WebSocket counters (the
// exchange's own body meter counts them into the exchange). Once the session's token is
// cancelled the stream ends normally (nothing is reset). Errors of the wrapped stream pass on.
class H2MeteredBody final : public http::BodySource {
public:
    H2MeteredBody(http::Body inner, std::shared_ptr<TunnelSession> session, std::shared_ptr<body::Exchange> exchange,
                  bool from_client);

    asio::awaitable<base::Result<http::Frame>> next() override;
    http::SizeHint size_hint() const override { return done_ ? http::SizeHint::exactly(0) : inner_.size_hint(); }
    bool is_end_stream() const override { return done_ || inner_.is_end_stream(); }

private:
    void finish();

    // The end of a cancelled stream: the shutdown's Close first, when there is one to give.
    std::optional<http::Frame> going_away();

    http::Body inner_;
    std::shared_ptr<TunnelSession> session_;
    std::shared_ptr<body::Exchange> exchange_;
    base::CancellationToken cancelled_;
    bool from_client_;
    bool done_ = false;
    GoingAway going_away_;
};

// The client's request stream of an HTTP/2 backend tunnel (bytes toward the backend).
http::Body wrap_h2_request_body(http::Body client_body, std::shared_ptr<TunnelSession> session,
                                std::shared_ptr<body::Exchange> exchange);
// The HTTP/2 backend's response stream (bytes toward the client).
http::Body wrap_h2_response_body(http::Body backend_body, std::shared_ptr<TunnelSession> session,
                                 std::shared_ptr<body::Exchange> exchange);

// Starts the idle watch of `session` on the tracker of `services` (with its WebSocket idle
// timeout) and returns at once. Once per idle
// timeout it checks how long nothing moved either way; at or past the timeout it marks the
// exchange failed ("tunnel_error", "idle_timeout"), counts a WebSocket error and cancels the
// session. It holds the session only while checking, and ends once the session is gone or its
// token is cancelled.
void spawn_h2_idle_watch(const Services& services, const asio::any_io_executor& executor,
                         const std::shared_ptr<TunnelSession>& session);

// Couples an HTTP/2 client's streams with an HTTP/1.1 backend connection that switched
// protocols: registers the tunnel (established), starts its idle watch and the pump task that
// writes the client's frames to the backend (on `executor`), and answers the body of the 2xx
// response, which reads the backend. The tunnel holds the client connection's lease and ends
// with the request's shutdown token (the process's without one), both from `request`'s
// extensions. Without a registry in `services` the tunnel runs unlisted.
http::Body bridge_h2_to_h1(const Services& services, const asio::any_io_executor& executor, http::Body client_stream,
                           std::unique_ptr<http::UpgradedIo> backend, std::shared_ptr<body::Exchange> exchange,
                           std::string upstream, const http::Request& request);

// ---- the forwarder's HTTP/2 shapes ----------------------------------------------------------------

// Whether an Extended CONNECT from an HTTP/2 client goes on to the backend as its own Extended
// CONNECT: the member speaks HTTP/2 and the vhost wants no legacy handshakes. Otherwise it is
// bridged to an HTTP/1.1 Upgrade.
bool h2_backend_tunnel(const Handshake& handshake, bool backend_http2, bool legacy);

// Before an HTTP/2 backend tunnel's request goes out: registers its session (not yet
// established), starts its idle watch and meters the client's request stream into it.
std::shared_ptr<TunnelSession> open_h2_backend_tunnel(const Services& services, const asio::any_io_executor& executor,
                                                      http::Request& request, std::shared_ptr<body::Exchange> exchange,
                                                      std::string upstream);

// The HTTP/2 backend's answer, checked. A 101 or a 2xx that fails validation is refused with the
// reason returned (recorded on the exchange); a valid 2xx establishes the session; any other
// status goes to the client as it is. Every answer but a valid 2xx cancels the session. Nothing:
// the answer goes on.
std::optional<Reason> check_h2_backend_answer(const http::Response& response, const Handshake& handshake,
                                              TunnelSession& session, body::Exchange* exchange);

// Makes an accepted HTTP/2 backend tunnel's 2xx the client's answer: its body the metered
// backend stream, never compressed, without body framing fields.
void hand_off_h2_backend(http::Response& response, std::shared_ptr<TunnelSession> session,
                         std::shared_ptr<body::Exchange> exchange);

// Makes the backend's 101 the bridged client's 200 once the backend connection has switched
// protocols (at most the upgrade wait): the body is the bridge's response stream. An answer of
// its own when the client's stream or the exchange is gone, the upgrade fails or the request's
// shutdown comes first: then `response` stays as it was and the reason is returned.
asio::awaitable<std::optional<Reason>> hand_off_bridge(const Services& services, http::Response& response,
                                                       http::OnUpgrade backend_upgrade,
                                                       std::optional<http::Body> client_stream,
                                                       const http::Request& request,
                                                       std::shared_ptr<body::Exchange> exchange, std::string upstream);

}  // namespace proxy::websocket
