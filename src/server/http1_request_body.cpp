#include "server/http1_request_body.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <boost/beast/http/error.hpp>

#include "base/cancelled.h"

namespace server {

namespace {

// An unread request body is read and dropped up to this size to keep the connection; a larger
// rest closes it instead.
constexpr std::size_t kMaxDiscard = 1024 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

asio::awaitable<base::Result<http::Frame>> RequestBody::next() {
    if (ended_) co_return http::Frame::make_end();
    auto c = connection_.lock();
    if (!c || c->body_ != this) co_return base::fail("request body is no longer available");
    if (busy_) co_return base::fail("request body is already being read");
    busy_ = true;
    auto frame = co_await c->pull_body();
    busy_ = false;
    if (!frame || frame->is_end()) ended_ = true;
    if (c->phase_ == Http1Connection::Phase::ended || c->body_ != this) {
        // The connection ended or let go of this body while the read was in flight: keep
        // what the frame points at past the connection.
        storage_ = c->buffer_.storage();
        connection_.reset();
    }
    co_return frame;
}

http::SizeHint RequestBody::size_hint() const {
    if (ended_) return http::SizeHint::exactly(0);
    if (auto c = connection_.lock(); c && c->body_ == this && c->ex_ && c->ex_->parser) {
        if (auto rest = c->ex_->parser->content_length_remaining()) return http::SizeHint::exactly(*rest);
    }
    return {};
}

void RequestBody::release() noexcept {
    if (auto c = connection_.lock(); c && c->body_ == this) c->body_ = nullptr;
    delete this;
}

asio::awaitable<base::Result<http::Frame>> Http1Connection::pull_body() {
    if (continue_ == Continue::expected) {
        continue_ = Continue::sent;
        if (phase_ == Phase::handling) {
            if (auto sent = send_continue(); !sent) {
                body_state_ = BodyState::broken;
                co_return std::unexpected(std::move(sent.error()));
            }
        }
    }
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    for (;;) {
        if (phase_ == Phase::ended || !ex_ || !ex_->parser || body_state_ == BodyState::broken ||
            stop_ == Stop::aborted) {
            co_return base::fail("request body is no longer available");
        }
        if (ex_->parser->is_done()) {
            if (body_state_ == BodyState::reading && !ex_->parser->trailers().empty()) {
                body_state_ = BodyState::trailers_delivered;
                co_return http::Frame::make_trailers(std::move(ex_->parser->trailers()));
            }
            co_return http::Frame::make_end();
        }
        if (base::is_cancelled(cancellation)) {
            // The reader gave up (its deadline passed, or a race it was in ended): awaiting again
            // would throw.
            body_state_ = BodyState::broken;
            co_return std::unexpected(
                base::cancelled_error(base::ErrorSide::client, "the request body read was cancelled"));
        }
        if (!buffer_.empty()) {
            // Everything received so far is parsed at once, and the data of all its chunks becomes
            // one frame: each chunk's bytes are moved back over the framing already consumed
            // (views of consumed bytes stay valid until the next read). Tiny chunks then cost a
            // parser step each, not a frame, a wake-up of the reader and a write each.
            char* gathered = nullptr;
            std::size_t gathered_size = 0;
            beast::error_code ec;
            while (!buffer_.empty() && !ex_->parser->is_done()) {
                const std::span<char> data = buffer_.unread();
                const std::size_t used = ex_->parser->put(asio::buffer(data.data(), data.size()), ec);
                buffer_.consume(used);
                if (ec == beast::http::error::need_more) break;
                if (ec) {
                    body_state_ = BodyState::broken;
                    note_failure(ec.message());
                    co_return base::fail("invalid request body: {}", ec.message());
                }
                if (auto chunk = ex_->parser->take_body_chunk(); chunk && !chunk->empty()) {
                    if (gathered == nullptr) {
                        gathered = data.data() + (chunk->data() - data.data());
                    } else if (chunk->data() != gathered + gathered_size) {
                        std::memmove(gathered + gathered_size, chunk->data(), chunk->size());
                    }
                    gathered_size += chunk->size();
                }
                if (used == 0) break;
            }
            if (gathered_size > 0) co_return http::Frame::make_data(std::string_view(gathered, gathered_size));
            if (!ec) continue;  // chunk headers or the end: progress without data
        }
        buffer_.reserve_for_bulk(ctx_.shared->settings.max_buffer_bytes);
        const auto space = buffer_.prepare(ctx_.shared->settings.max_buffer_bytes);
        if (space.empty()) {
            body_state_ = BodyState::broken;
            note_failure("request body framing exceeds the buffer");
            co_return base::fail("request body framing exceeds the buffer");
        }
        // Each read has the body idle timeout (and an unread body being dropped its overall bound).
        read_deadline = std::min(Clock::now() + ctx_.shared->settings.body_idle_timeout, ex_->discard_until);
        // The reader's own cancellation ends the read too (the read listens to the connection's
        // signal, so the reader's is passed on to it while the read lasts).
        asio::cancellation_slot reader = cancellation.slot();
        const base::SlotHandlerGuard guard{reader};
        if (reader.is_connected()) {
            reader.assign([this](asio::cancellation_type type) { transport_.cancel_read(type); });
        }
        auto [ec, n] = co_await transport_.read_some(space);
        read_deadline = Clock::time_point::max();
        if (ec || n == 0) {
            body_state_ = BodyState::broken;
            if (timed_out_ == Timeout::read) {
                note_failure("request body read timed out");
                co_return std::unexpected(
                    base::Error::io(base::IoKind::timed_out, base::ErrorSide::client, "request body read timed out"));
            }
            if (ec == asio::error::eof || n == 0) {
                note_failure("connection closed before message completed");
                co_return base::fail("connection closed before the request body was complete");
            }
            note_failure(ec.message());
            co_return base::fail("request body read failed: {}", ec.message());
        }
        buffer_.commit(n);
    }
}

base::Status Http1Connection::send_continue() {
    // 25 bytes into the empty send buffer of a connection that has written nothing of this
    // exchange: a direct write completes at once, so it never races the response writer.
    boost::system::error_code ec;
    const asio::const_buffer b = bytes_of(kContinue);
    const std::size_t n = transport_.write_now(std::span<const asio::const_buffer>(&b, 1), ec);
    if (ec || n != kContinue.size()) return base::fail("cannot send 100 Continue");
    return {};
}

asio::awaitable<bool> Http1Connection::finish_request_body(bool keep_alive) {
    if (body_) {
        // Somebody still holds the request body after the exchange. It cannot be read past this
        // point; the connection closes (a read in flight fails with it).
        body_->detach(buffer_.storage());
        body_ = nullptr;
        co_return false;
    }
    if (!ex_->parser->is_done()) {
        if (!keep_alive || body_state_ == BodyState::broken || continue_ == Continue::expected) co_return false;
        // The handler did not read the whole body: read and drop the rest to keep the connection,
        // within the header timeout as a whole.
        phase_ = Phase::draining;
        ex_->discard_until = Clock::now() + ctx_.shared->settings.header_read_timeout;
        std::size_t dropped = 0;
        bool complete = false;
        for (;;) {
            auto frame = co_await pull_body();
            if (!frame) break;
            if (frame->is_end()) {
                complete = true;
                break;
            }
            dropped += frame->data.size();
            if (dropped > kMaxDiscard) break;
        }
        ex_->discard_until = Clock::time_point::max();
        if (!complete) co_return false;
    }
    co_return keep_alive&& body_state_ != BodyState::broken;
}

}  // namespace server
