/*
 * Builds the request head for a WebSocket backend, judges the backend's answer and waits for its
 * connection to switch protocols. The functions run in that order for one handshake: the key and
 * client transport that shape the request also decide how the answer is read. A refusal comes back
 * as a Reason for the client's answer, while the exchange receives the phase and error for the
 * record. The exchange pointer may be null in the checks and the wait, but the extended-CONNECT
 * path refuses without one.
 */
#include "proxy/websocket/upstream.h"

#include <utility>

#include "base/deadline.h"
#include "base/race.h"
#include "http/header_names.h"
#include "model/compression/policy.h"
#include "proxy/error.h"
#include "server/extensions.h"

namespace proxy {

std::optional<std::string> legacy_websocket_origin(std::string_view origin_url, std::string_view host) {
    const std::size_t scheme_end = origin_url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    if (!http::is_textual(host)) return std::nullopt;
    const std::string_view trimmed = http::trim_ows(host);
    if (trimmed.empty()) return std::nullopt;
    std::string origin;
    // The 3 is the length of "://": an "https" scheme and a 9-character host reserve 5 + 3 + 9 =
    // 17 bytes, exactly the final size.
    origin.reserve(scheme_end + 3 + trimmed.size());
    origin.append(origin_url.substr(0, scheme_end));
    origin.append("://");
    origin.append(trimmed);
    if (!http::is_valid_header_value(origin)) return std::nullopt;
    return origin;
}

}  // namespace proxy

namespace proxy::websocket {

namespace {

namespace asio = boost::asio;

void record(body::Exchange* exchange, Phase phase, TunnelError error) {
    if (exchange != nullptr) exchange->websocket_error(phase, error);
}

// The backend's 101 as the 200 that opens an extended-CONNECT tunnel: without the HTTP/1.1 upgrade
// fields and the body framing, and with compression kept off the stream.
void answer_tunnel_open(http::Response& response) {
    response.status = 200;
    // HTTP/2 and HTTP/3 forbid the connection-specific fields, and an open tunnel has no body
    // whose length could be declared.
    for (const http::Token token : {http::Token::connection, http::Token::upgrade, http::Token::sec_websocket_accept,
                                    http::Token::content_length, http::Token::transfer_encoding}) {
        response.headers.remove(token);
    }
    response.extensions.insert(compression::Skip{});
}

}  // namespace

base::Status prepare_upstream(http::Request& request, const Handshake& handshake, bool h2_backend_tunnel) {
    http::Headers& headers = request.headers;
    // Both request shapes lose their body framing, because what follows the handshake is WebSocket
    // frames and not a message body.
    headers.remove(http::Token::content_length);
    headers.remove(http::Token::transfer_encoding);
    // Extended CONNECT has no key exchange and HTTP/2 forbids Connection and Upgrade. The method
    // is left as the client sent it.
    if (h2_backend_tunnel) {
        headers.remove(http::Token::connection);
        headers.remove(http::Token::upgrade);
        headers.remove(http::Token::sec_websocket_key);
        headers.remove(http::Token::sec_websocket_accept);
        request.version = http::kHttp2;
        return {};
    }
    headers.set(http::Token::connection, "Upgrade");
    headers.set(http::Token::upgrade, "websocket");
    // An HTTP/1.1 client keeps its own method and key, so the backend's accept value answers the
    // key that client knows. Other clients arrive without a usable key and with a method that is
    // no HTTP/1.1 upgrade.
    if (handshake.client_transport != ClientTransport::Http1Upgrade) {
        request.method = http::Method(http::MethodKind::get);
        headers.remove(http::Token::sec_websocket_key);
        headers.remove(http::Token::sec_websocket_accept);
        // A missing key becomes an empty one and fails the same test. By then the head is already
        // partly rewritten, so a request that failed here must not be sent.
        const std::string_view key = handshake.upstream_key ? std::string_view(*handshake.upstream_key) : "";
        if (key.empty() || !http::is_valid_header_value(key)) return base::fail("invalid generated WebSocket key");
        headers.set(http::Token::sec_websocket_key, key);
    }
    request.version = http::kHttp11;
    return {};
}

AnswerCheck check_upgrade_answer(const http::Response& response, const Handshake& handshake, bool legacy,
                                 body::Exchange* exchange) {
    AnswerCheck check;
    if (response.status == 101) {
        // Validation comes before the phase is recorded, so upstream_101_received stands only for
        // a 101 that passed.
        if (auto valid = validate_response(response.headers, handshake, legacy); !valid) {
            record(exchange, Phase::upstream_rejected, TunnelError::invalid_101_handshake);
            check.refusal = Reason::invalid_websocket_answer;
            return check;
        }
        if (exchange != nullptr) exchange->websocket_phase(Phase::upstream_101_received);
        check.upgraded = true;
        return check;
    }
    // To an extended-CONNECT client a 2xx means that the tunnel is open, so a backend's plain 200
    // must not reach it. An HTTP/1.1 client can read that 200 as an ordinary answer. A 403 goes on
    // to either client, with neither refusal nor upgraded set.
    if (handshake.client_transport != ClientTransport::Http1Upgrade && response.status >= 200 &&
        response.status <= 299) {
        record(exchange, Phase::upstream_rejected, TunnelError::upstream_2xx_without_101);
        check.refusal = Reason::websocket_2xx_unswitched;
    }
    return check;
}

asio::awaitable<BackendUpgrade> wait_backend_upgrade(http::OnUpgrade handle, base::CancellationToken parent,
                                                     body::Exchange* exchange) {
    BackendUpgrade out;
    base::Until until = base::Until::after(kBackendUpgradeWait);
    until.token = std::move(parent);
    auto raced = co_await base::run_until(std::move(until), handle.get());
    // Cancellation is told apart first, so that a shutdown is not recorded as a backend failure.
    if (raced.ended == base::Ended::cancelled) {
        if (exchange != nullptr) {
            exchange->body_error.store(true, std::memory_order_relaxed);
            exchange->websocket_error(Phase::upgrade_cancelled, TunnelError::shutdown);
        }
        out.refusal = Reason::upgrade_cancelled;
        co_return out;
    }
    // Success needs all three layers: the wait produced a value, that value is no error, and the
    // connection pointer in it is not null. Anything else, running out of time included, falls
    // through to the common failure below.
    if (raced.value) {
        if (auto& io = *raced.value; io && *io) {
            out.io = std::move(*io);
            co_return out;
        }
    }
    // upgrade_failed only records the error, so the body flag has to be set here.
    if (exchange != nullptr) exchange->body_error.store(true, std::memory_order_relaxed);
    out.refusal = upgrade_failed(exchange);
    co_return out;
}

asio::awaitable<BackendUpgrade> accept_backend_upgrade(const Services& services, http::Response& response,
                                                       http::OnUpgrade backend_upgrade, const http::Request& request,
                                                       body::Exchange* exchange) {
    BackendUpgrade out;
    if (exchange == nullptr) {
        out.refusal = Reason::websocket_state_lost;
        co_return out;
    }
    if (!backend_upgrade) {
        out.refusal = upgrade_failed(exchange);
        co_return out;
    }
    const auto* shutdown = request.extensions.get<server::ServerShutdown>();
    // The exchange and the response are used again after this suspension, so both must outlive the
    // wait.
    out = co_await wait_backend_upgrade(std::move(backend_upgrade),
                                        shutdown != nullptr ? shutdown->token : services.shutdown, exchange);
    if (out.refusal) co_return out;
    exchange->websocket_phase(Phase::tunnel_ready);
    answer_tunnel_open(response);
    co_return out;
}

// Accepts a null exchange: the reason is returned even when there is nowhere to record it.
Reason upgrade_failed(body::Exchange* exchange) {
    record(exchange, Phase::upgrade_failed, TunnelError::backend_on_upgrade);
    return Reason::upstream_upgrade_failed;
}

}  // namespace proxy::websocket
