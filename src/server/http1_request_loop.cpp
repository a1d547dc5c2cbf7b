#include <exception>
#include <optional>
#include <utility>

#include "base/next_turn.h"
#include "server/h2c.h"
#include "server/http1_connection.h"
#include "server/http1_request_body.h"
#include "server/log.h"

namespace server {

namespace {

// A connection waiting for its next request parks at once (its task ends) until it has served
// this many requests; from then on its task waits up to kParkAfter first.
constexpr std::uint8_t kServedBeforeHotWaits = 2;
constexpr auto kParkAfter = std::chrono::milliseconds(500);

}  // namespace

asio::awaitable<void> Http1Connection::serve(std::shared_ptr<Http1Connection> self) {
    (void)self;  // held until the task ends
    bool parked = false;
    try {
        for (;;) {
            // The head: parsed from what is buffered, read as long as it is incomplete (in the same
            // coroutine: no frame per request for it).
            HeadStatus head = parse_head();
            bool first_read = true;
            while (head == HeadStatus::need_more) {
                if (stop_ == Stop::aborted) break;
                boost::system::error_code ec;
                std::size_t n = 0;
                const Clock::duration keep_alive = ctx_.shared->settings.keep_alive_timeout;
                if (std::exchange(first_read, false) && phase_ == Phase::waiting && served_ >= kServedBeforeHotWaits &&
                    buffer_.empty() && stop_ == Stop::none) {
                    // Just after an answer a busy client cannot have sent its next request yet, and
                    // a read at once would be a system call that finds nothing: what is already due
                    // on this worker runs first.
                    co_await base::next_turn(transport_.get_executor());
                    if (stop_ != Stop::none) continue;
                }
                if (stop_ != Stop::none && phase_ == Phase::waiting) {
                    // The drain. A request that is already there is answered with Connection:
                    // close; otherwise the connection closes at once, lingering, so that a request
                    // crossing the close is dropped rather than answered with a reset.
                    n = read_now(ec);
                    if (would_block(ec)) {
                        buffer_.release();
                        linger_ = true;
                        break;
                    }
                } else if (phase_ == Phase::waiting && !transport_.is_tls() && served_ >= kServedBeforeHotWaits &&
                           stop_ == Stop::none && keep_alive > kParkAfter) {
                    // A busy cleartext connection: Asio reads as soon as the next request arrives,
                    // with no readiness wait to arm per request. Idle for a while, it parks.
                    release_exchange();
                    hot_ = true;
                    read_deadline = Clock::now() + kParkAfter;
                    const auto space = buffer_.prepare(ctx_.shared->settings.max_buffer_bytes);
                    auto [rec, rn] = co_await transport_.read_some(space);
                    hot_ = false;
                    if (timed_out_ == Timeout::park) {
                        buffer_.release();
                        if (!park_after_busy_wait(keep_alive)) continue;
                        parked = true;
                        break;
                    }
                    ec = rec;
                    n = rn;
                } else if (phase_ == Phase::waiting) {
                    // Waiting for a request: the buffer is taken only once there is something to
                    // read, and when nothing is there the task ends and the connection waits
                    // without it.
                    n = read_now(ec);
                    if (would_block(ec)) {
                        buffer_.release();
                        release_exchange();
                        // A connection that keeps sending requests waits in its task a while
                        // before it parks: no new task per request while it is busy.
                        if (served_ < kServedBeforeHotWaits || stop_ != Stop::none) {
                            park();
                            parked = true;
                            serving_ = false;
                            break;
                        }
                        hot_ = keep_alive > kParkAfter;
                        if (hot_) read_deadline = Clock::now() + kParkAfter;
                        auto [wec] = co_await transport_.wait_readable();
                        hot_ = false;
                        if (timed_out_ == Timeout::park) {
                            if (!park_after_busy_wait(keep_alive)) continue;
                            parked = true;
                            break;
                        }
                        if (wec) {
                            ec = wec;
                        } else {
                            n = read_now(ec);
                            if (would_block(ec)) continue;
                        }
                    }
                } else {
                    const auto space = buffer_.prepare(ctx_.shared->settings.max_buffer_bytes);
                    auto [rec, rn] = co_await transport_.read_some(space);
                    ec = rec;
                    n = rn;
                }
                if (ec == asio::error::operation_aborted && stop_ == Stop::shutdown && phase_ == Phase::waiting &&
                    timed_out_ == Timeout::none) {
                    continue;  // the wait for the next request ended for the drain
                }
                if (ec || n == 0) {
                    if (timed_out_ == Timeout::read) {
                        note_failure("read header from client timeout");
                    } else if ((ec == asio::error::eof || n == 0) && phase_ == Phase::waiting) {
                        // the peer closed between requests
                    } else if (ec != asio::error::operation_aborted) {
                        note_failure(ec == asio::error::eof || !ec ? "connection closed before message completed"
                                                                   : ec.message());
                    }
                    break;
                }
                buffer_.commit(n);
                head = parse_head();
            }
            if (parked) break;
            read_deadline = Clock::time_point::max();

            if (head == HeadStatus::need_more) break;  // closed, timed out or shut down
            if (head == HeadStatus::invalid) {
                queue_error(error_status_);
                if (has_pending()) co_await finish_write();
                linger_ = true;
                break;
            }
            bool more = false;
            {
                auto op = exchange();
                more = co_await std::move(op);
            }
            if (!more) break;
            if (served_ < kServedBeforeHotWaits) ++served_;
            begin_head(false);
        }
        if (parked) co_return;  // the wait holds the connection now
        if (phase_ != Phase::switched) co_await close_gracefully();
    } catch (const std::exception& e) {
        // Cancellation of an aborted connection ends it quietly; anything else is a fault.
        if (stop_ != Stop::aborted) server_log()->error("HTTP/1 connection failed: {}", e.what());
    } catch (...) {
        if (stop_ != Stop::aborted) server_log()->error("HTTP/1 connection failed: unknown exception");
    }
    finish();
}

bool Http1Connection::park_after_busy_wait(Clock::duration keep_alive) {
    // Counted from now, within one sweep period.
    timed_out_ = Timeout::none;
    read_deadline = Clock::now() + keep_alive - kParkAfter;
    if (stop_ != Stop::none) return false;
    park();
    serving_ = false;
    return true;
}

asio::awaitable<bool> Http1Connection::exchange() {
    phase_ = Phase::handling;
    peer_check = kPeerCheckSoon;
    prepare_request();
    bool keep_alive = false;
    {
        std::optional<http::Response> answer;
        if (h2c_attempt(ex_->request.headers)) {
            answer.emplace(h2c_answer());
        } else {
            try {
                auto op = ctx_.shared->handler->handle(ex_->request);
                answer.emplace(co_await std::move(op));
            } catch (const std::exception& e) {
                if (stop_ == Stop::aborted) throw;
                log_handler_failure(e.what());
            } catch (...) {
                if (stop_ == Stop::aborted) throw;
                log_handler_failure("unknown exception");
            }
        }
        // A handler must answer every request; one that threw gets a bare 500 and the connection
        // is closed after it.
        if (!answer) answer.emplace(failure_response());
        http::Response& response = *answer;
        if (response.status == 101) {
            if (co_await switch_protocols(response)) co_return false;
        } else {
            switch (start_response(response, keep_alive)) {
                case WriteStatus::done: break;
                case WriteStatus::pending:
                    if (!co_await finish_write()) keep_alive = false;
                    break;
                case WriteStatus::stream:
                    if (!co_await write_body(response)) keep_alive = false;
                    break;
                case WriteStatus::failed: keep_alive = false; break;
            }
        }
    }  // the response (and a body it may share with the request) is gone here
    ex_->request.body = http::Body();
    // A body still held elsewhere may have a read in flight on the socket: no lingering read may
    // run beside it.
    const bool body_held = body_ != nullptr;
    if (!request_done()) keep_alive = co_await finish_request_body(keep_alive);
    // The drain closes the connection after the answer in progress, even one whose head promised
    // keep-alive before it began: a request its client sends meanwhile is dropped by the linger.
    if (stop_ != Stop::none) keep_alive = false;
    linger_ = !keep_alive && !body_held && (!ex_->parser->is_done() || !buffer_.empty() || stop_ == Stop::shutdown);
    reset_request();
    co_return keep_alive;
}

void Http1Connection::prepare_request() {
    // The request object is reused and its extensions were cleared with the last request.
    http::Extensions& ext = ex_->request.extensions;
    ext.insert_new(PeerAddr{ctx_.peer});
    ext.insert_new(LocalAddr{ctx_.local});
    ext.insert_new(Transport{ctx_.transport});
    ext.insert_new(ctx_.lease);
    ext.insert_new(ServerShutdown{ctx_.shared->shutdown});
    ex_->version = ex_->request.version;

    continue_ = Continue::none;
    body_state_ = BodyState::reading;
    if (!ex_->parser->is_done()) {
        body_ = new RequestBody(weak_from_this());
        ex_->request.body = http::Body::adopt(body_);
        if (ex_->request.version >= http::kHttp11 &&
            ex_->request.headers.has_token(http::Token::expect, "100-continue")) {
            continue_ = Continue::expected;
        }
    }
    if (ex_->request.version >= http::kHttp11 && ex_->request.headers.contains(http::Token::upgrade) &&
        ex_->request.headers.has_token(http::Token::connection, "upgrade")) {
        auto [promise, handle] = http::UpgradePromise::make(transport_.get_executor());
        ex_->upgrade = std::move(promise);
        ext.insert_new(std::move(handle));
    }
}

bool Http1Connection::request_done() const { return !body_ && ex_->parser->is_done(); }

void Http1Connection::reset_request() {
    ex_->upgrade = http::UpgradePromise();
    ex_->request.headers.clear();
    ex_->request.target.clear();
    ex_->request.body = http::Body();
    ex_->request.extensions.clear();
}

}  // namespace server
