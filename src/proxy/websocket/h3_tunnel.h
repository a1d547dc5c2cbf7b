#pragma once
// WebSockets carried by HTTP/3 Extended CONNECT (RFC 9220), bridged to an HTTP/1.1 backend that
// switched protocols: the forwarder answers 200 with an H3Tunnel hand-off, and the HTTP/3 request
// task runs it on the request stream once the head went out. The bytes travel as the DATA of the
// client's request stream and of the response on the same stream. Nothing parses WebSocket
// frames; an error or a kill resets the stream with H3_REQUEST_CANCELLED.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "http/request_stream.h"
#include "http/upgrade.h"
#include "proxy/body/exchange.h"
#include "proxy/reason.h"
#include "proxy/services.h"
#include "server/extensions.h"

namespace proxy::websocket {

inline constexpr std::string_view kH3Tunnel = "h3-rfc9220";
inline constexpr std::uint64_t kH3RequestCancelled = 0x010c;

struct H3TunnelState {
    std::string upstream;  // the backend origin text
    std::unique_ptr<http::UpgradedIo> connection;
    std::shared_ptr<body::Exchange> exchange;
    std::optional<server::SharedLease> connection_lease;
    std::optional<server::ServerShutdown> shutdown;
};

// The hand-off: its state is taken by the first run.
class H3Tunnel final : public http::StreamTunnel {
public:
    explicit H3Tunnel(H3TunnelState state) : state_(std::move(state)) {}

    // Registers the tunnel (established, "h3-rfc9220"), carries bytes both ways until either
    // side ends, an error, the WebSocket idle timeout, or a kill or shutdown, and records the end
    // on the exchange. A second run resets the stream and fails with "HTTP/3 WebSocket tunnel
    // already consumed".
    asio::awaitable<base::Status> run(std::shared_ptr<http::StreamSender> sender,
                                      std::shared_ptr<http::StreamReceiver> receiver) override;

private:
    std::mutex mutex_;
    std::optional<H3TunnelState> state_;
};

// Makes the backend's 101 the HTTP/3 client's 200 once the backend connection has switched
// protocols (at most the upgrade wait): no body, and the H3Tunnel hand-off in its extensions.
// An answer of its own when the exchange is gone, the upgrade fails or the request's shutdown
// comes first: then `response` stays as it was and the reason is returned.
asio::awaitable<std::optional<Reason>> hand_off_h3(const Services& services, http::Response& response,
                                                   http::OnUpgrade backend_upgrade, const http::Request& request,
                                                   std::shared_ptr<body::Exchange> exchange, std::string upstream);

// The request stream's halves as one raw connection: reads give the client's DATA (a trailer
// section at the end is an error), writes send DATA, the send shutdown finishes the stream.
std::unique_ptr<http::UpgradedIo> stream_io(std::shared_ptr<http::StreamSender> sender,
                                            std::shared_ptr<http::StreamReceiver> receiver,
                                            asio::any_io_executor executor);

}  // namespace proxy::websocket
