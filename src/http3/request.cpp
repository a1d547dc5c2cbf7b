/*
 * Runs one request from its checked head to the end of its response. serve_request rejects bad
 * headers, attaches the body and connection details, awaits the router and normalises the answer.
 * That answer then goes out either through send_response, frame by frame, or through
 * tunnel_response, which gives the stream to a WebSocket tunnel. Both report failure as a status,
 * and serve_request alone resets the stream.
 */
#include "http3/request.h"

#include <exception>
#include <optional>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "base/logging.h"
#include "http/connect_protocol.h"
#include "http/h2_message.h"
#include "http/hop_by_hop.h"
#include "http3/checks.h"
#include "http3/receive_body.h"
#include "server/extensions.h"

namespace http3 {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = base::logging::get("zel_gate::http3");
    return logger;
}

// The head, trailers and end are queued at once; a data chunk waits at most `timeout` for room.
asio::awaitable<base::Status> send_response(http::Response& response, bool no_content, http::StreamSender& sender,
                                            std::chrono::nanoseconds timeout) {
    auto head = co_await sender.send_head(response);
    if (!head) co_return head;
    if (no_content) {
        // Replacing the body drops its source unread, so nothing of it is sent, as for a HEAD
        // request.
        response.body = http::Body();
        co_return co_await sender.finish();
    }
    for (;;) {
        auto frame = co_await response.body.next();
        if (!frame) co_return std::unexpected(std::move(frame.error()));
        if (frame->is_data()) {
            // An empty chunk carries nothing and does not end the body; only the end frame leads
            // to finish.
            if (frame->data.empty()) continue;
            auto sent = co_await sender.send_data(frame->data, timeout);
            if (!sent) co_return sent;
            continue;
        }
        if (frame->is_trailers()) {
            http::strip_hop_by_hop(frame->trailers);
            auto sent = co_await sender.send_trailers(frame->trailers);
            if (!sent) co_return sent;
            continue;
        }
        co_return co_await sender.finish();
    }
}

// The head, then the tunnel on the stream's halves for its whole life. Only a WebSocket
// Extended CONNECT request (whose request side was kept) may be answered with a tunnel.
asio::awaitable<base::Status> tunnel_response(http::Response& response, http::StreamTunnelHandoff handoff,
                                              std::shared_ptr<http::StreamReceiver> held,
                                              std::shared_ptr<http::StreamSender> sender) {
    response.body = http::Body();
    auto head = co_await sender->send_head(response);
    if (!head) co_return head;
    if (!held) co_return base::fail("HTTP/3 tunnel response without a WebSocket Extended CONNECT request");
    // Returns only when the tunnel is over. Its error is logged but not passed on, because the
    // caller would answer a failure by resetting the stream.
    auto ended = co_await handoff.tunnel->run(sender, std::move(held));
    if (!ended && log()->should_log(spdlog::level::debug)) {
        log()->debug("HTTP/3 WebSocket tunnel closed error={}", ended.error().joined());
    }
    co_return base::Status{};
}

}  // namespace

asio::awaitable<void> serve_request(http::Request request, std::shared_ptr<http::StreamSender> sender,
                                    std::shared_ptr<http::StreamReceiver> receiver, RequestContext context) {
    const auto* protocol = request.extensions.get<http::ConnectProtocol>();
    const bool connect = request.method == http::MethodKind::connect;
    const bool extended_connect = connect && protocol != nullptr;
    const bool websocket = extended_connect && protocol->name == "websocket";

    if (invalid_headers(request.headers)) {
        sender->reset(kH3MessageError);
        co_return;
    }
    std::shared_ptr<http::StreamReceiver> held;
    if (websocket) {
        // The move leaves receiver null, so the stop_sending at the very end is skipped for
        // WebSocket requests.
        held = std::move(receiver);
    } else if (extended_connect) {
        // Any other Extended CONNECT reaches the router without a body from the stream.
        receiver.reset();
    } else {
        // The body shares the receiver instead of taking it over, since it is needed again after
        // the response to stop the client's sending.
        request.body =
            http::Body::from_source(std::make_unique<ReceiveBody>(receiver, declared_length(request.headers)));
    }
    request.extensions.insert(server::PeerAddr{context.peer});
    request.extensions.insert(server::LocalAddr{context.local});
    request.extensions.insert(server::Transport{server::Transport::kTls});
    request.extensions.insert(server::ServerShutdown{context.shutdown});
    // Copied before the router gets the request, as the method still decides below whether the
    // response may have content.
    const http::Method method = request.method;

    std::optional<http::Response> answer;
    std::string failure;
    try {
        // Both the call and the await are inside the try, so an exception from either is caught.
        auto op = context.router->handle(request);
        answer.emplace(co_await std::move(op));
    } catch (const std::exception& e) {
        // Only the text is kept here, because co_await, needed for the cancellation check below,
        // is not allowed inside a catch handler.
        failure = e.what();
    }
    if (!answer) {
        // A request aborted with its connection ends quietly.
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        log()->error("request handler failed: {}", failure);
    }
    if (!answer) {
        answer.emplace();
        answer->status = 500;
    }
    http::Response& response = *answer;
    // Taken out before the response may be replaced below, which would discard its extensions.
    std::optional<http::StreamTunnelHandoff> handoff = response.extensions.take<http::StreamTunnelHandoff>();
    http::strip_hop_by_hop(response.headers);
    response.version = http::kHttp3;
    // A final status must lie from 200 to 999: 101 or 1000 turns into a 500 without the handler's
    // headers or body.
    if (response.status < 200 || response.status > 999) {
        response = http::Response();
        response.status = 500;
    }
    const bool no_content = http::h2_response_without_content(method, response.status);
    // A length is added only if the handler set none and the body knows its exact size, so 5 bytes
    // give "5". A body of unknown size goes without, and the end of the stream marks its end.
    if (!no_content && !handoff && !response.headers.contains(http::Token::content_length)) {
        if (auto exact = response.body.size_hint().exact()) {
            response.headers.append(http::Token::content_length, std::to_string(*exact));
        }
    }
    if (handoff && handoff->tunnel) {
        auto sent = co_await tunnel_response(response, std::move(*handoff), std::move(held), sender);
        if (!sent) {
            if (log()->should_log(spdlog::level::debug)) {
                log()->debug("HTTP/3 response interrupted error={}", sent.error().joined());
            }
            // The head may already be on its way, so the failure can only be shown by a reset, not
            // by another status.
            sender->reset(kH3InternalError);
        }
        co_return;
    }
    // A WebSocket request answered without a tunnel, such as a refusal: the client is told to stop
    // sending before the ordinary response goes out.
    if (held) {
        held->stop_sending(kH3RequestCancelled);
        held.reset();
    }
    // The timeout bounds the wait for room of each data chunk, not the whole response, so a long
    // body may take longer as long as it keeps moving.
    auto sent = co_await send_response(response, no_content, *sender, context.send_timeout);
    if (!sent) {
        if (log()->should_log(spdlog::level::debug)) {
            log()->debug("HTTP/3 response interrupted error={}", sent.error().joined());
        }
        sender->reset(kH3InternalError);
        co_return;
    }
    // The response is complete: whatever the client still sends of its request is not wanted.
    if (receiver) receiver->stop_sending(kH3NoError);
}

}  // namespace http3
