#pragma once
// The backend side of a WebSocket handshake in the backend exchange: the upstream request head
// of each tunnel shape, the checks on the backend's answer with the fixed answers the client
// gets, and the wait for the backend connection to switch protocols. Every upgrade goes to the
// backend as HTTP/1.1 through the member's HTTP/1.1 client; only an HTTP/2 client tunnelled to
// an HTTP/2 backend stays an Extended CONNECT.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/error.h"
#include "http/message.h"
#include "http/upgrade.h"
#include "proxy/reason.h"
#include "proxy/body/exchange.h"
#include "proxy/services.h"
#include "proxy/websocket/handshake.h"

namespace proxy {

// The Origin sent to a legacy WebSocket backend: the scheme of `origin_url` (the text before
// "://"), "://" and the trimmed `host`. None when the URL has no "://", the host is not text or
// is blank, or the result is no valid header value.
std::optional<std::string> legacy_websocket_origin(std::string_view origin_url, std::string_view host);

}  // namespace proxy

namespace proxy::websocket {

// How long the backend connection may take to switch protocols after its 101.
inline constexpr std::chrono::seconds kBackendUpgradeWait{10};

// The handshake fields of the upstream request, after the ordinary header preparation (which
// removed Connection and Upgrade): body framing removed; for an HTTP/2 backend tunnel the
// HTTP/1.1-only fields removed; otherwise Connection "Upgrade", Upgrade "websocket" and, for an
// HTTP/2 or HTTP/3 client, the method GET and the generated key in place of any key. The request
// goes out as HTTP/1.1 except for an HTTP/2 backend tunnel. Fails when the generated key is no
// valid header value (answered 500 "ZelGate: failed to build WebSocket handshake\n").
base::Status prepare_upstream(http::Request& request, const Handshake& handshake, bool h2_backend_tunnel);

// The backend's answer to a handshake sent as an HTTP/1.1 Upgrade, checked. `refusal` is the
// reason of the client's error when the answer cannot stand (the exchange records why); none
// when it goes on: a valid 101 (phase "upstream_101_received"), or an answer passed to the
// client as it is.
struct AnswerCheck {
    std::optional<Reason> refusal;
    bool upgraded = false;  // a valid 101: the backend connection's upgrade handle is to be taken
};
AnswerCheck check_upgrade_answer(const http::Response& response, const Handshake& handshake, bool legacy,
                                 body::Exchange* exchange);

// The wait for the backend connection's protocol switch, at most kBackendUpgradeWait, watching
// `parent`: the connection, or the reason of the client's answer with the exchange flagged and
// recorded (upgrade_cancelled with ("upgrade_cancelled", "shutdown"); upstream_upgrade_failed
// with ("upgrade_failed", "backend_on_upgrade")).
struct BackendUpgrade {
    std::unique_ptr<http::UpgradedIo> io;
    std::optional<Reason> refusal;
};
boost::asio::awaitable<BackendUpgrade> wait_backend_upgrade(http::OnUpgrade handle, base::CancellationToken parent,
                                                            body::Exchange* exchange);

// What both extended-CONNECT bridges (HTTP/2 and HTTP/3 clients) do with the backend's 101: wait
// for the backend connection's switch, watching the request's shutdown (the process's without
// one), then make the 101 the 200 that opens the tunnel (phase "tunnel_ready"). The connection, or
// the reason of the client's own answer with `response` left as it was: the exchange is gone
// (websocket_state_lost), the upgrade handle is gone, the switch failed or the shutdown came first.
boost::asio::awaitable<BackendUpgrade> accept_backend_upgrade(const Services& services, http::Response& response,
                                                              http::OnUpgrade backend_upgrade,
                                                              const http::Request& request, body::Exchange* exchange);

// When a 101 cannot become a tunnel because the backend's upgrade handle is gone: recorded as
// ("upgrade_failed", "backend_on_upgrade"); the client's answer is upstream_upgrade_failed.
Reason upgrade_failed(body::Exchange* exchange);

}  // namespace proxy::websocket
