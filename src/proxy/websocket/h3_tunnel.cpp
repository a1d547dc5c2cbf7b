/*
 * Bridges a WebSocket between an HTTP/3 request stream and an already upgraded backend connection.
 * Control passes through it twice: the hand-off waits for the backend's upgrade and stores all the
 * tunnel needs in the response's extensions, and the later run takes that state out, registers a
 * session and lets the shared byte pump copy both ways. The client's stream is wrapped so that the
 * pump sees an ordinary connection. That wrapper never ends the stream abruptly, so the run resets
 * it on a bad end.
 */
#include "proxy/websocket/h3_tunnel.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <boost/asio/this_coro.hpp>

#include "proxy/websocket/tunnel.h"
#include "proxy/websocket/tunnels.h"
#include "proxy/websocket/upstream.h"

namespace proxy::websocket {

namespace {

class StreamIo final : public http::UpgradedIo {
public:
    StreamIo(std::shared_ptr<http::StreamSender> sender, std::shared_ptr<http::StreamReceiver> receiver,
             asio::any_io_executor executor)
        : sender_(std::move(sender)), receiver_(std::move(receiver)), executor_(std::move(executor)) {}

    asio::any_io_executor get_executor() override { return executor_; }

    // Hands out one received chunk over as many reads as the caller's buffer needs: a 10-byte
    // chunk read through a 4-byte buffer gives 4, 4 and 2 bytes. The buffer must not be empty,
    // since a result of 0 means the end of the stream.
    asio::awaitable<base::Result<std::size_t>> read_some(std::span<char> buffer) override {
        // This is a loop because an empty chunk leaves nothing to hand out; returning 0 for it
        // would look like the end of the stream.
        while (pending_.empty()) {
            if (ended_) co_return std::size_t{0};
            auto chunk = co_await receiver_->receive_data();
            if (!chunk) co_return std::unexpected(std::move(chunk.error()));
            if (*chunk) {
                pending_.assign(**chunk);
                taken_ = 0;
                continue;
            }
            // No more data: the trailers must be read before the end counts as clean, because a
            // trailer section turns it into an error.
            auto trailers = co_await receiver_->receive_trailers();
            if (!trailers) co_return std::unexpected(std::move(trailers.error()));
            if (*trailers) co_return base::fail("WebSocket Extended CONNECT must not end with HTTP trailers");
            // Remembered so that later reads return 0 without asking the receiver again.
            ended_ = true;
        }
        const std::size_t n = std::min(buffer.size(), pending_.size() - taken_);
        std::memcpy(buffer.data(), pending_.data() + taken_, n);
        taken_ += n;
        if (taken_ == pending_.size()) pending_.clear();
        co_return n;
    }

    asio::awaitable<base::Status> write_all(std::string_view bytes) override {
        return sender_->send_data(bytes, std::nullopt);
    }
    asio::awaitable<base::Status> shutdown_send() override { return sender_->finish(); }
    // Does nothing, although MeteredIo calls it when destroyed: the stream must stay open until
    // the run has seen the result and knows whether to reset it.
    void close() noexcept override {}

private:
    std::shared_ptr<http::StreamSender> sender_;
    std::shared_ptr<http::StreamReceiver> receiver_;
    asio::any_io_executor executor_;
    std::string pending_;
    std::size_t taken_ = 0;
    bool ended_ = false;
};

// Ends both halves, since resetting the sender stops only our own direction; the client must also
// be told to stop sending.
void reset_both(http::StreamSender& sender, http::StreamReceiver& receiver) {
    sender.reset(kH3RequestCancelled);
    receiver.stop_sending(kH3RequestCancelled);
}

}  // namespace

std::unique_ptr<http::UpgradedIo> stream_io(std::shared_ptr<http::StreamSender> sender,
                                            std::shared_ptr<http::StreamReceiver> receiver,
                                            asio::any_io_executor executor) {
    return std::make_unique<StreamIo>(std::move(sender), std::move(receiver), std::move(executor));
}

asio::awaitable<base::Status> H3Tunnel::run(std::shared_ptr<http::StreamSender> sender,
                                            std::shared_ptr<http::StreamReceiver> receiver) {
    std::optional<H3TunnelState> taken;
    {
        // The lock covers only the exchange of the state and is released before the first
        // suspension; of two concurrent runs, one gets the state and the other finds nothing.
        std::lock_guard lock(mutex_);
        taken = std::exchange(state_, std::nullopt);
    }
    if (!taken || !taken->exchange) {
        reset_both(*sender, *receiver);
        co_return base::fail("HTTP/3 WebSocket tunnel already consumed");
    }
    H3TunnelState state = std::move(*taken);
    std::shared_ptr<body::Exchange> exchange = std::move(state.exchange);
    const Services& services = exchange->services();
    // The shutdown attached to the request takes precedence over the service-wide one.
    const base::CancellationToken parent = state.shutdown ? state.shutdown->token : services.shutdown;

    const Clock::time_point started = Clock::now();
    // Milliseconds from `started` to the last activity, shared by both metered sides and the idle
    // check.
    auto clock = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<TunnelRegistry> registry = services.tunnels ? services.tunnels : std::make_shared<TunnelRegistry>();
    std::shared_ptr<TunnelSession> session = registry->register_inner(exchange, std::move(state.upstream), kH3Tunnel,
                                                                      true, std::move(state.connection_lease), parent);
    const base::CancellationToken cancel = session->cancel;

    base::Status result;
    {
        const auto executor = co_await asio::this_coro::executor;
        // The halves are copied, not moved, because a failed tunnel still needs them for the reset
        // below.
        MeteredIo client(started, stream_io(sender, receiver, executor), exchange, session, clock, true);
        MeteredIo backend(started, std::move(state.connection), exchange, session, clock, false);
        result = co_await tunnel(client, backend, cancel, clock, started, services.websocket_idle_timeout);
    }  // the backend connection closes here
    // The pump reports success when it is cancelled. Turning that into an error makes the stream
    // get a reset, while connection_aborted is still a normal end for record_end, so a kill or
    // shutdown is not counted as a tunnel error.
    if (result && cancel.is_cancelled()) {
        result = std::unexpected(
            base::Error::io(base::IoKind::connection_aborted, base::ErrorSide::internal, "WebSocket tunnel shutdown"));
    }
    if (!result) {
        reset_both(*sender, *receiver);
        exchange->h3_reset_code.set("H3_REQUEST_CANCELLED");
    }
    record_end(*exchange, result, TunnelError::h3_bridge_error);
    session.reset();
    exchange.reset();
    co_return result;
}

asio::awaitable<std::optional<Reason>> hand_off_h3(const Services& services, http::Response& response,
                                                   http::OnUpgrade backend_upgrade, const http::Request& request,
                                                   std::shared_ptr<body::Exchange> exchange, std::string upstream) {
    // The exchange is only lent here, so that it can be moved into the tunnel state once the
    // upgrade has succeeded.
    BackendUpgrade upgraded =
        co_await accept_backend_upgrade(services, response, std::move(backend_upgrade), request, exchange.get());
    if (upgraded.refusal) co_return upgraded.refusal;
    response.body = http::Body();
    H3TunnelState state;
    state.upstream = std::move(upstream);
    state.connection = std::move(upgraded.io);
    state.exchange = std::move(exchange);
    // The lease and the shutdown are copied out of the request because the tunnel runs later and
    // must not depend on the request still existing.
    if (const auto* lease = request.extensions.get<server::SharedLease>()) state.connection_lease = *lease;
    if (const auto* shutdown = request.extensions.get<server::ServerShutdown>()) state.shutdown = *shutdown;
    response.extensions.insert(http::StreamTunnelHandoff{std::make_shared<H3Tunnel>(std::move(state))});
    co_return std::nullopt;
}

}  // namespace proxy::websocket
