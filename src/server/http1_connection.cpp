#include "server/http1_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "base/logging.h"
#include "http/status.h"
#include "server/tcp_upgraded_io.h"

namespace server {

namespace {

using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kInitialBuffer = 16 * 1024;
// An unread request body is read and dropped up to this size to keep the connection; a larger
// rest closes it instead.
constexpr std::size_t kMaxDiscard = 1024 * 1024;
// After the last response of a connection whose peer may still be sending, its bytes are read
// and dropped for this long before closing, so that the close does not reset the response.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kMaxLinger = 256 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

const std::shared_ptr<spdlog::logger>& server_log() {
    static const auto log = base::logging::get("zel_gate::server");
    return log;
}

asio::const_buffer bytes_of(std::string_view s) { return {s.data(), s.size()}; }

bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// A request line that is well formed but names a version other than 1.0 and 1.1
// ("GET / HTTP/2.0"): answered 505 rather than 400.
bool names_other_version(std::string_view head) {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    if (line.size() < 9) return false;
    const std::string_view v = line.substr(line.size() - 9);
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return v.starts_with(" HTTP/") && digit(v[6]) && v[7] == '.' && digit(v[8]) && v[6] != '1';
}

}  // namespace

// The body of the current request, pulled from the connection's socket by whoever holds it.
class RequestBody final : public http::BodySource {
public:
    explicit RequestBody(Http1Connection* connection) : connection_(connection) {}

    asio::awaitable<base::Result<http::Frame>> next() override {
        if (ended_) co_return http::Frame::make_end();
        if (!connection_) co_return base::fail("request body is no longer available");
        if (busy_) co_return base::fail("request body is already being read");
        busy_ = true;
        Http1Connection* c = connection_;
        auto frame = co_await c->pull_body();
        busy_ = false;
        if (!frame || frame->is_end()) ended_ = true;
        if (c->task_done_) {
            // The connection ended while this read was in flight: keep what the frame points at
            // and let the connection go.
            detach(c->buffer_.storage());
            c->delete_later();
        }
        co_return frame;
    }

    http::SizeHint size_hint() const override {
        if (ended_) return http::SizeHint::exactly(0);
        if (connection_ && connection_->parser_) {
            if (auto rest = connection_->parser_->content_length_remaining()) return http::SizeHint::exactly(*rest);
        }
        return {};
    }

    bool is_end_stream() const override { return ended_; }

    void release() noexcept override {
        if (connection_) connection_->body_ = nullptr;
        delete this;
    }

    bool busy() const { return busy_; }

    // The connection lets go of this body; views of its buffer stay valid through `storage`.
    void detach(std::shared_ptr<char[]> storage) {
        if (connection_) connection_->body_ = nullptr;
        connection_ = nullptr;
        storage_ = std::move(storage);
    }

private:
    Http1Connection* connection_;
    std::shared_ptr<char[]> storage_;
    bool busy_ = false;
    bool ended_ = false;
};

Http1Connection::Http1Connection(tcp::socket socket, ConnectionContext context)
    : socket_(std::move(socket)), executor_(socket_.get_executor()), ctx_(std::move(context)), buffer_(kInitialBuffer) {}

Http1Connection::~Http1Connection() {
    if (body_) body_->detach(buffer_.storage());
}

void Http1Connection::task_ended() {
    task_done_ = true;
    if (body_ && body_->busy()) {
        // A holder of the request body is in the middle of a read on this connection: it
        // finishes (with an error, the socket is closed) and then deletes the connection.
        return;
    }
    delete_later();
}

void Http1Connection::delete_later() {
    asio::post(executor_, [this] { delete this; });
}

void Http1Connection::on_deadline() {
    timed_out_ = true;
    boost::system::error_code ec;
    socket_.cancel(ec);
}

void Http1Connection::begin_shutdown() {
    shutting_down_ = true;
    if (reading_head_ && idle_) {
        boost::system::error_code ec;
        socket_.cancel(ec);
    }
}

void Http1Connection::abort() {
    if (aborted_) return;
    aborted_ = true;
    boost::system::error_code ec;
    socket_.close(ec);
    cancel_signal_.emit(asio::cancellation_type::terminal);
}

void Http1Connection::note_failure(std::string_view what) {
    if (shutting_down_ || aborted_ || failure_noted_) return;
    failure_noted_ = true;  // one event per connection: the error that ends it
    const auto& log = server_log();
    if (log->should_log(spdlog::level::debug)) log->debug("HTTP/1 connection closed error={}", what);
}

asio::awaitable<void> Http1Connection::run() {
    try {
        co_await serve();
    } catch (...) {
        // Aborted (cancellation) or a failure below: the connection just ends.
    }
    boost::system::error_code ec;
    socket_.close(ec);
    deadline = Clock::time_point::max();
}

asio::awaitable<void> Http1Connection::serve() {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);  // direct writes never block the worker
    const Http1Settings& s = ctx_.settings;
    bool first = true;
    bool linger = false;
    for (;;) {
        // The head: parsed from what is buffered, read as long as it is incomplete.
        begin_head(first);
        first = false;
        HeadStatus head = parse_head();
        while (head == HeadStatus::need_more) {
            if (shutting_down_ && idle_) break;
            const auto space = buffer_.prepare(s.max_buffer_bytes);
            auto [rec, n] = co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
            if (rec || n == 0) {
                if (timed_out_) {
                    note_failure("read header from client timeout");
                } else if (rec == asio::error::eof && idle_) {
                    // the peer closed between requests
                } else if (rec != asio::error::operation_aborted) {
                    note_failure(rec == asio::error::eof ? "connection closed before message completed" : rec.message());
                }
                break;
            }
            buffer_.commit(n);
            head = parse_head();
        }
        reading_head_ = false;
        deadline = Clock::time_point::max();
        if (head == HeadStatus::need_more) break;  // closed, timed out or shut down
        if (head == HeadStatus::invalid) {
            queue_error(error_status_);
            if (has_pending()) co_await finish_write();
            linger = true;
            break;
        }

        prepare_request();
        bool keep_alive = false;
        {
            std::optional<http::Response> answer;
            try {
                answer.emplace(co_await ctx_.handler->handle(request_));
            } catch (...) {
                if (aborted_) throw;
            }
            if (!answer) {
                // A handler must answer every request; one that threw gets a bare 500 and the
                // connection is closed after it.
                note_failure("request handler failed");
                answer.emplace(failure_response());
            }
            http::Response& response = *answer;
            if (response.status == 101) {
                if (co_await switch_protocols(response)) co_return;
            } else {
                switch (start_response(response, keep_alive)) {
                    case WriteStatus::done:
                        break;
                    case WriteStatus::pending:
                        if (!co_await finish_write()) keep_alive = false;
                        break;
                    case WriteStatus::stream:
                        if (!co_await write_body(response)) keep_alive = false;
                        break;
                    case WriteStatus::failed:
                        keep_alive = false;
                        break;
                }
            }
        }  // the response (and a body it may share with the request) is gone here
        request_.body = http::Body();
        // A body still held elsewhere may have a read in flight on the socket: no lingering read
        // may run beside it.
        const bool body_held = body_ != nullptr;
        if (!request_done()) keep_alive = co_await finish_request_body(keep_alive);
        linger = !keep_alive && !body_held && (!parser_->is_done() || !buffer_.empty());
        reset_request();
        if (!keep_alive || shutting_down_) break;
    }
    co_await close_gracefully(linger);
}

void Http1Connection::begin_head(bool first) {
    reading_head_ = true;
    idle_ = buffer_.empty();
    between_requests_ = idle_ && !first;
    const Http1Settings& s = ctx_.settings;
    deadline = Clock::now() + ((idle_ && !first) ? s.keep_alive_timeout : s.header_read_timeout);
    scanned_ = 0;
}

Http1Connection::HeadStatus Http1Connection::parse_head() {
    const Http1Settings& s = ctx_.settings;
    std::string_view data = buffer_.readable();
    // Line ends between requests are ignored (RFC 9112, 2.2).
    while (!data.empty() && (data.front() == '\r' || data.front() == '\n')) {
        buffer_.consume(1);
        data.remove_prefix(1);
        scanned_ = 0;
    }
    if (data.empty()) return HeadStatus::need_more;
    if (idle_) {
        idle_ = false;
        // The first head's timeout runs from the start of the connection; a later head's from
        // its first byte, the wait before it being the keep-alive timeout's.
        if (between_requests_) deadline = Clock::now() + s.header_read_timeout;
    }
    const std::size_t pos = data.find("\r\n\r\n", scanned_ > 3 ? scanned_ - 3 : 0);
    if (pos == std::string_view::npos) {
        scanned_ = data.size();
        if (data.size() >= s.max_buffer_bytes) {
            note_failure("message head is too large");
            error_status_ = 431;
            return HeadStatus::invalid;
        }
        return HeadStatus::need_more;
    }
    const std::size_t head_len = pos + 4;
    if (head_len > s.max_buffer_bytes) {
        note_failure("message head is too large");
        error_status_ = 431;
        return HeadStatus::invalid;
    }
    parser_.emplace(request_, s.max_header_fields);
    beast::error_code ec;
    const std::size_t used = parser_->put(asio::buffer(data.data(), head_len), ec);
    if (!ec && used != head_len) ec = beast::http::error::bad_value;
    if (ec) {
        note_failure(ec.message());
        error_status_ = 400;
        if (ec == beast::http::error::header_limit) error_status_ = 431;
        if (parser_->bad_version() || (ec == beast::http::error::bad_version && names_other_version(data))) {
            error_status_ = 505;
        }
        return HeadStatus::invalid;
    }
    buffer_.consume(used);
    // A transfer coding other than a final "chunked" leaves the body length unknown.
    if (request_.headers.contains(http::Token::transfer_encoding) && !parser_->chunked()) {
        note_failure("unsupported transfer-encoding");
        error_status_ = 400;
        return HeadStatus::invalid;
    }
    return HeadStatus::ok;
}

void Http1Connection::prepare_request() {
    // The request object is reused and its extensions were cleared with the last request.
    http::Extensions& ext = request_.extensions;
    ext.insert_new(PeerAddr{ctx_.peer});
    ext.insert_new(LocalAddr{ctx_.local});
    ext.insert_new(Transport{ctx_.transport});
    ext.insert_new(ctx_.lease);
    ext.insert_new(ServerShutdown{ctx_.shutdown});

    expect_continue_ = false;
    continue_sent_ = false;
    response_started_ = false;
    trailers_delivered_ = false;
    if (!parser_->is_done()) {
        body_ = new RequestBody(this);
        request_.body = http::Body::adopt(body_);
        expect_continue_ = request_.version >= http::kHttp11 &&
                           request_.headers.has_token(http::Token::expect, "100-continue");
    }
    if (request_.version >= http::kHttp11 && request_.headers.contains(http::Token::upgrade) &&
        request_.headers.has_token(http::Token::connection, "upgrade")) {
        auto [promise, handle] = http::UpgradePromise::make(executor_);
        upgrade_ = std::move(promise);
        ext.insert_new(std::move(handle));
    }
}

http::Response Http1Connection::failure_response() const {
    http::Response r;
    r.status = 500;
    r.headers.append(http::Token::connection, "close");
    return r;
}

bool Http1Connection::write_now(std::initializer_list<asio::const_buffer> buffers) {
    std::size_t total = 0;
    for (const auto& b : buffers) total += b.size();
    boost::system::error_code ec;
    std::size_t written = socket_.write_some(buffers, ec);
    if (!ec && written == total) return true;
    if (ec && !would_block(ec)) {
        note_failure(ec.message());
        return false;
    }
    if (ec) written = 0;
    pending_count_ = 0;
    for (const auto& b : buffers) {
        if (written >= b.size()) {
            written -= b.size();
            continue;
        }
        pending_[pending_count_++] = b + written;
        written = 0;
    }
    return true;
}

asio::awaitable<bool> Http1Connection::finish_write() {
    if (pending_count_ == 0) co_return true;
    const std::size_t count = pending_count_;
    pending_count_ = 0;
    auto [ec, n] = co_await asio::async_write(socket_, std::span(pending_.data(), count), use_tuple);
    if (ec) {
        note_failure(ec.message());
        co_return false;
    }
    co_return true;
}

Http1Connection::WriteStatus Http1Connection::start_response(http::Response& response, bool& keep_alive) {
    if (response.status < 200 || response.status > 999) {
        // An interim status is no final answer.
        note_failure("handler answered with an interim status");
        response = failure_response();
    }
    RequestFacts facts;
    facts.head = request_.method == http::MethodKind::head;
    facts.version = request_.version;
    // A body the client holds back until it sees 100 Continue will never come: the connection
    // cannot carry another request.
    const bool body_withheld = expect_continue_ && !continue_sent_ && !parser_->is_done();
    // Nor can one whose request body is still held elsewhere once the response is done (a body
    // this response streams back is read to its end by the response itself).
    const bool body_kept = body_ && response.body.source() != body_ && request_.body.source() != body_;
    facts.keep_alive = parser_->keep_alive() && !shutting_down_ && !body_withheld && !body_kept;
    plan_ = plan_response(response, facts);
    keep_alive = plan_.keep_alive;
    write_head(head_, response, plan_, http_date());
    response_started_ = true;

    if (plan_.framing == Framing::none) {
        response.body = http::Body();
        if (!write_now({bytes_of(head_)})) return WriteStatus::failed;
        return has_pending() ? WriteStatus::pending : WriteStatus::done;
    }
    if (plan_.framing == Framing::content_length) {
        if (auto bytes = response.body.buffered()) {
            response.body.mark_buffer_read();
            if (!write_now({bytes_of(head_), bytes_of(*bytes)})) return WriteStatus::failed;
            return has_pending() ? WriteStatus::pending : WriteStatus::done;
        }
    }
    return WriteStatus::stream;
}

asio::awaitable<bool> Http1Connection::write_body(http::Response& response) {
    static constexpr std::string_view kCrlf = "\r\n";
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    const ResponsePlan plan = plan_;
    std::uint64_t sent = 0;
    bool head_pending = true;  // the head goes out with the first frame
    char size_line[20];
    for (;;) {
        auto frame = co_await response.body.next();
        if (!frame) {
            // The body failed half-way: the message cannot be completed, the peer must see it cut.
            note_failure(frame.error().joined());
            co_return false;
        }
        const asio::const_buffer head = head_pending ? bytes_of(head_) : asio::const_buffer();
        bool ok = true;
        if (frame->is_data()) {
            const std::string_view data = frame->data;
            if (plan.framing == Framing::content_length && data.size() > plan.length - sent) {
                note_failure("response body longer than its announced length");
                co_return false;
            }
            if (plan.framing == Framing::chunked) {
                ok = write_now({head, bytes_of(chunk_header(size_line, data.size())), bytes_of(data), bytes_of(kCrlf)});
            } else {
                ok = write_now({head, bytes_of(data)});
            }
            if (!ok || (has_pending() && !co_await finish_write())) co_return false;
            head_pending = false;
            sent += data.size();
            continue;
        }
        // trailers or the end
        if (plan.framing == Framing::chunked) {
            if (frame->is_trailers() && !frame->trailers.empty()) {
                write_last_chunk(tail_, frame->trailers);
                ok = write_now({head, bytes_of(tail_)});
            } else {
                ok = write_now({head, bytes_of(kLastChunk)});
            }
        } else {
            ok = write_now({head});
            if (plan.framing == Framing::content_length && sent != plan.length) {
                if (ok && has_pending()) co_await finish_write();
                note_failure("response body shorter than its announced length");
                co_return false;
            }
        }
        if (!ok || (has_pending() && !co_await finish_write())) co_return false;
        co_return plan.framing != Framing::until_close;
    }
}

asio::awaitable<bool> Http1Connection::switch_protocols(http::Response& response) {
    if (!upgrade_ || !parser_->is_done()) {
        // A switch needs an upgrade request whose body is complete.
        note_failure("protocol switch without a complete upgrade request");
        upgrade_ = http::UpgradePromise();
        response = failure_response();
        bool keep_alive = false;
        if (start_response(response, keep_alive) == WriteStatus::pending) co_await finish_write();
        co_return false;
    }
    ResponsePlan plan;
    plan.framing = Framing::none;
    response.body = http::Body();
    write_head(head_, response, plan, http_date());
    response_started_ = true;
    if (!write_now({bytes_of(head_)}) || (has_pending() && !co_await finish_write())) {
        upgrade_.fail("connection was not upgraded");
        co_return false;
    }
    boost::system::error_code ec;
    socket_.non_blocking(false, ec);
    auto io = std::make_unique<TcpUpgradedIo>(std::move(socket_), buffer_.take_rest(), ctx_.lease);
    upgrade_.fulfil(std::move(io));
    reset_request();
    co_return true;
}

bool Http1Connection::request_done() const { return !body_ && parser_->is_done(); }

asio::awaitable<bool> Http1Connection::finish_request_body(bool keep_alive) {
    if (body_) {
        // Somebody still holds the request body after the exchange. It cannot be read past this
        // point; the connection closes (a read in flight fails with it).
        body_->detach(buffer_.storage());
        co_return false;
    }
    if (!parser_->is_done()) {
        if (!keep_alive || body_broken_ || (expect_continue_ && !continue_sent_)) co_return false;
        // The handler did not read the whole body: read and drop the rest to keep the connection.
        deadline = Clock::now() + ctx_.settings.header_read_timeout;
        std::size_t dropped = 0;
        for (;;) {
            auto frame = co_await pull_body();
            if (!frame) {
                deadline = Clock::time_point::max();
                co_return false;
            }
            if (frame->is_end()) break;
            dropped += frame->data.size();
            if (dropped > kMaxDiscard) {
                deadline = Clock::time_point::max();
                co_return false;
            }
        }
        deadline = Clock::time_point::max();
    }
    co_return keep_alive && !body_broken_;
}

void Http1Connection::reset_request() {
    upgrade_ = http::UpgradePromise();
    request_.headers.clear();
    request_.target.clear();
    request_.body = http::Body();
    request_.extensions.clear();
}

asio::awaitable<base::Result<http::Frame>> Http1Connection::pull_body() {
    if (expect_continue_ && !continue_sent_) {
        continue_sent_ = true;
        if (!response_started_) {
            if (auto sent = send_continue(); !sent) {
                body_broken_ = true;
                co_return std::unexpected(std::move(sent.error()));
            }
        }
    }
    for (;;) {
        if (!parser_ || body_broken_ || aborted_) co_return base::fail("request body is no longer available");
        if (parser_->is_done()) {
            if (!trailers_delivered_ && !parser_->trailers().empty()) {
                trailers_delivered_ = true;
                co_return http::Frame::make_trailers(std::move(parser_->trailers()));
            }
            co_return http::Frame::make_end();
        }
        if (!buffer_.empty()) {
            beast::error_code ec;
            const std::string_view data = buffer_.readable();
            const std::size_t used = parser_->put(asio::buffer(data.data(), data.size()), ec);
            buffer_.consume(used);
            if (ec && ec != beast::http::error::need_more) {
                body_broken_ = true;
                note_failure(ec.message());
                co_return base::fail("invalid request body: {}", ec.message());
            }
            if (auto chunk = parser_->take_body_chunk(); chunk && !chunk->empty()) co_return http::Frame::make_data(*chunk);
            if (!ec) continue;  // a chunk header or the end: progress without data
        }
        buffer_.reserve_for_bulk(ctx_.settings.max_buffer_bytes);
        const auto space = buffer_.prepare(ctx_.settings.max_buffer_bytes);
        if (space.empty()) {
            body_broken_ = true;
            note_failure("request body framing exceeds the buffer");
            co_return base::fail("request body framing exceeds the buffer");
        }
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
        if (ec || n == 0) {
            body_broken_ = true;
            if (timed_out_) co_return base::fail("request body read timed out");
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
    const std::size_t n = socket_.write_some(asio::buffer(kContinue.data(), kContinue.size()), ec);
    if (ec || n != kContinue.size()) return base::fail("cannot send 100 Continue");
    return {};
}

void Http1Connection::queue_error(std::uint16_t status) {
    head_.clear();
    head_.append("HTTP/1.1 ");
    head_.append(std::to_string(status));
    head_.push_back(' ');
    head_.append(http::reason_phrase(status));
    head_.append("\r\ncontent-length: 0\r\nconnection: close\r\ndate: ");
    head_.append(http_date());
    head_.append("\r\n\r\n");
    write_now({bytes_of(head_)});
}

asio::awaitable<void> Http1Connection::close_gracefully(bool linger) {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (linger && !ec && !aborted_) {
        // Drop what the peer still sends for a moment, so that closing with unread bytes does not
        // reset the connection before the peer has read the last response.
        deadline = Clock::now() + kLingerTime;
        std::size_t dropped = 0;
        while (dropped < kMaxLinger) {
            buffer_.consume(buffer_.size());
            const auto space = buffer_.prepare(ctx_.settings.max_buffer_bytes);
            auto [rec, n] = co_await socket_.async_read_some(asio::buffer(space.data(), space.size()), use_tuple);
            if (rec || n == 0) break;
            dropped += n;
        }
        deadline = Clock::time_point::max();
    }
    socket_.close(ec);
}

}  // namespace server
