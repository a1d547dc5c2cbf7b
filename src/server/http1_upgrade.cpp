/*
 * Switches an HTTP/1.1 connection to another protocol. h2c_answer() checks the request, takes its
 * upgrade handle, starts a detached coroutine that waits on that handle, and returns a 101.
 * switch_protocols() writes the 101 and only then hands the transport over through the upgrade
 * promise. The waiting coroutine then runs the stream as an HTTP/2 connection, with the first
 * request replayed from a headers frame built beforehand.
 */
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "server/h2c.h"
#include "server/http1_connection.h"
#include "server/http2_connection.h"
#include "server/log.h"
#include "server/tcp_upgraded_io.h"

namespace server {

namespace {

// Takes the connection over once the 101 is out and serves it as HTTP/2, in the same set.
asio::awaitable<void> h2c_switched(http::OnUpgrade handle, std::string bootstrap, std::shared_ptr<ConnectionSet> set,
                                   Http2Context context, std::shared_ptr<const SnapshotSource> snapshots) {
    // Suspends until switch_protocols() fulfils or fails the promise, so no HTTP/2 byte can get
    // ahead of the 101.
    auto io = co_await handle.get();
    if (!io) {
        const auto& log = server_log();
        if (log->should_log(spdlog::level::debug)) {
            log->debug("h2c upgrade transport failed error={}", io.error().joined());
        }
        co_return;
    }
    if (context.lease && context.lease->counters()) {
        context.lease->counters()->http2_connections.fetch_add(1, std::memory_order_relaxed);
    }
    // This has to be settled before the context moves into http2_connection(), which announces the
    // setting in its first SETTINGS frame.
    if (snapshots) {
        if (auto snapshot = snapshots->current()) {
            context.extended_connect = snapshot->websocket_rfc8441_on(context.local, false);
        }
    }
    auto wrapped = std::make_unique<H2cUpgradeIo>(std::move(*io), std::move(bootstrap));
    co_await http2_connection(std::move(set), std::move(wrapped), std::move(context));
}

http::Response h2c_refusal(std::string_view reason) {
    http::Response r;
    r.status = 400;
    r.headers.append(http::Token::cache_control, "no-store");
    r.body = http::Body::from_string(std::string(reason));
    return r;
}

}  // namespace

http::Response Http1Connection::h2c_answer() {
    if (!ctx_.shared->h2c) return h2c_refusal("h2c upgrade is disabled on this listener");
    // The frame is built before the handle is taken and the coroutine spawned, so a request that
    // cannot be converted gets a plain 400 with the reason.
    auto frame = h2_headers_frame(ex_->request);
    if (!frame) return h2c_refusal(frame.error().message());
    auto handle = ex_->request.extensions.take<http::OnUpgrade>();
    if (!handle || !*handle || !ctx_.shared->router) return h2c_refusal("h2c upgrade is disabled on this listener");
    // The extended-CONNECT switch is read once the connection has switched.
    asio::co_spawn(transport_.get_executor(),
                   h2c_switched(std::move(*handle), std::move(*frame), connection_set(), http2_context(ctx_, false),
                                ctx_.shared->snapshots),
                   asio::detached);
    http::Response r;
    r.status = 101;
    r.headers.append(http::Token::connection, "Upgrade");
    r.headers.append(http::Token::upgrade, "h2c");
    return r;
}

asio::awaitable<bool> Http1Connection::switch_protocols(http::Response& response) {
    if (!ex_->upgrade || !ex_->parser->is_done()) {
        // A switch needs an upgrade request whose body is complete.
        note_failure("protocol switch without a complete upgrade request");
        ex_->upgrade = http::UpgradePromise();
        response = failure_response();
        bool keep_alive = false;
        if (start_response(response, keep_alive) == WriteStatus::pending) co_await finish_write();
        co_return false;
    }
    ResponsePlan plan;
    plan.framing = Framing::none;
    // A 101 carries no body: what follows its head already belongs to the new protocol.
    response.body = http::Body();
    write_head(ex_->head, response, plan, http_date());
    phase_ = Phase::responding;
    // The whole head must be out before the transport is given away. On failure the promise is
    // failed, which lets h2c_switched() end.
    if (!write_now({bytes_of(ex_->head)}) || (has_pending() && !co_await finish_write())) {
        ex_->upgrade.fail("connection was not upgraded");
        co_return false;
    }
    std::unique_ptr<TcpUpgradedIo> io = transport_.hand_over(buffer_.take_rest(), ctx_.lease);
    phase_ = Phase::switched;
    // The promise lives in ex_, so it is fulfilled before the request state is reset.
    ex_->upgrade.fulfil(std::move(io));
    reset_request();
    co_return true;
}

}  // namespace server
