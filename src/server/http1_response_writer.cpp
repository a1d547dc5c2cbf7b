#include <string>
#include <string_view>

#include "base/number_text.h"
#include "http/status.h"
#include "server/http1_body_framing.h"
#include "server/http1_connection.h"
#include "server/http1_request_body.h"

namespace server {

http::Response Http1Connection::failure_response() const {
    http::Response r;
    r.status = 500;
    r.headers.append(http::Token::connection, "close");
    return r;
}

Http1Connection::WriteStatus Http1Connection::start_response(http::Response& response, bool& keep_alive) {
    if (response.status < 200 || response.status > 999) {
        // An interim status is no final answer.
        note_failure("handler answered with an interim status");
        response = failure_response();
    }
    RequestFacts facts;
    facts.head = ex_->request.method == http::MethodKind::head;
    facts.version = ex_->version;
    facts.connect = ex_->request.method == http::MethodKind::connect;
    // A body the client holds back until it sees 100 Continue will never come: the connection
    // cannot carry another request.
    const bool body_withheld = continue_ == Continue::expected && !ex_->parser->is_done();
    // Nor can one whose request body is still held elsewhere once the response is done (a body
    // this response streams back is read to its end by the response itself), or whose body
    // framing is lost.
    const bool body_kept = body_ && response.body.source() != body_ && ex_->request.body.source() != body_;
    facts.keep_alive = ex_->parser->keep_alive() && stop_ == Stop::none && !body_withheld && !body_kept &&
                       body_state_ != BodyState::broken;
    ex_->plan = plan_response(response, facts);
    keep_alive = ex_->plan.keep_alive;
    write_head(ex_->head, response, ex_->plan, http_date());
    phase_ = Phase::responding;

    if (ex_->plan.framing == Framing::none) {
        response.body = http::Body();
        if (!write_now({bytes_of(ex_->head)})) return WriteStatus::failed;
        return has_pending() ? WriteStatus::pending : WriteStatus::done;
    }
    if (ex_->plan.framing == Framing::content_length) {
        if (auto bytes = response.body.buffered()) {
            response.body.mark_buffer_read();
            if (!write_now({bytes_of(ex_->head), bytes_of(*bytes)})) return WriteStatus::failed;
            return has_pending() ? WriteStatus::pending : WriteStatus::done;
        }
    }
    return WriteStatus::stream;
}

asio::awaitable<bool> Http1Connection::write_body(http::Response& response) {
    BodyFraming framing(ex_->plan);
    bool head_pending = true;  // the head goes out with the first frame that is ready at once
    for (;;) {
        // A frame that is already there is taken without a wait (and without a coroutine frame).
        std::optional<base::Result<http::Frame>> polled = response.body.poll();
        if (!polled && head_pending) {
            // The body has nothing yet (an event stream, a slow backend): the head goes alone, so
            // the client learns the answer now rather than with the first body bytes.
            if (!write_now({bytes_of(ex_->head)}) || (has_pending() && !co_await finish_write())) co_return false;
            head_pending = false;
        }
        if (!polled) polled.emplace(co_await response.body.next());
        base::Result<http::Frame>& frame = *polled;
        if (!frame) {
            // The body failed half-way: the message cannot be completed, the peer must see it cut.
            note_failure(frame.error().joined());
            reset_on_close_ = !framing.reusable();
            co_return false;
        }
        const asio::const_buffer head = head_pending ? bytes_of(ex_->head) : asio::const_buffer();
        BodyFraming::Wire wire;
        bool ok = true;
        if (frame->is_data()) {
            const BodyFraming::Step step = framing.data(frame->data, response.body.is_end_stream(), wire);
            if (step == BodyFraming::Step::too_long) {
                note_failure("response body longer than its announced length");
                co_return false;
            }
            if (framing.chunked()) {
                ok = write_now({head, bytes_of(wire.size_line), bytes_of(wire.data), bytes_of(wire.after)});
            } else {
                ok = write_now({head, bytes_of(wire.data)});
            }
            if (!ok || (has_pending() && !co_await finish_write())) {
                // Cut where the client stopped taking it: a body that ends with the connection must
                // not look complete.
                reset_on_close_ = !framing.reusable();
                co_return false;
            }
            head_pending = false;
            if (step == BodyFraming::Step::more) continue;
            if (step == BodyFraming::Step::too_short) {
                note_failure("response body shorter than its announced length");
                co_return false;
            }
            co_return framing.reusable();
        }
        // trailers or the end
        const BodyFraming::Step step = framing.end(frame->is_trailers() ? &frame->trailers : nullptr, ex_->tail, wire);
        if (framing.chunked()) {
            ok = write_now({head, bytes_of(wire.after)});
        } else {
            ok = write_now({head});
            if (step == BodyFraming::Step::too_short) {
                if (ok && has_pending()) co_await finish_write();
                note_failure("response body shorter than its announced length");
                co_return false;
            }
        }
        if (!ok || (has_pending() && !co_await finish_write())) co_return false;
        co_return framing.reusable();
    }
}

void Http1Connection::queue_error(std::uint16_t status) {
    ex_->head.clear();
    ex_->head.append("HTTP/1.1 ");
    base::append_decimal(ex_->head, std::uint64_t{status});
    ex_->head.push_back(' ');
    ex_->head.append(http::reason_phrase(status));
    ex_->head.append("\r\ncontent-length: 0\r\nconnection: close\r\ndate: ");
    ex_->head.append(http_date());
    ex_->head.append("\r\n\r\n");
    write_now({bytes_of(ex_->head)});
}

bool Http1Connection::write_now(std::initializer_list<asio::const_buffer> buffers) {
    std::size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    boost::system::error_code ec;
    std::size_t written =
        transport_.write_now(std::span<const asio::const_buffer>(buffers.begin(), buffers.size()), ec);
    if (!ec && written == total) return true;
    if (ec && !would_block(ec)) {
        note_failure(ec.message());
        return false;
    }
    if (ec) written = 0;
    ex_->pending_count = 0;
    for (const auto& b : buffers) {
        if (written >= b.size()) {
            written -= b.size();
            continue;
        }
        ex_->pending[ex_->pending_count++] = b + written;
        written = 0;
    }
    return true;
}

asio::awaitable<bool> Http1Connection::finish_write() {
    std::span<asio::const_buffer> rest(ex_->pending.data(), ex_->pending_count);
    ex_->pending_count = 0;
    // Each step of the write has the body idle timeout: a client that takes nothing for that long
    // loses the connection (on_write_deadline() looks whether it did).
    while (!rest.empty()) {
        write_deadline = write_watch_.start(Clock::now(), ctx_.shared->settings.body_idle_timeout);
        auto [ec, n] = co_await transport_.write_some(rest);
        write_deadline = Clock::time_point::max();
        if (ec) {
            note_failure(timed_out_ == Timeout::write ? std::string("response write timed out") : ec.message());
            co_return false;
        }
        while (!rest.empty() && n >= rest.front().size()) {
            n -= rest.front().size();
            rest = rest.subspan(1);
        }
        if (!rest.empty()) rest.front() += n;
    }
    co_return true;
}

}  // namespace server
