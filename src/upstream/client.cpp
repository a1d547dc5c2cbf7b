#include "upstream/client.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/error.hpp>

#include "base/cancelled.h"
#include "base/deadline.h"
#include "base/deadline_sweep.h"
#include "base/next_turn.h"
#include "base/number_text.h"
#include "base/recycling.h"
#include "base/timeout.h"
#include "base/worker.h"
#include "http/upgrade.h"
#include "upstream/connection.h"
#include "upstream/http1_parser.h"
#include "upstream/http2.h"
#include "url/url.h"

namespace upstream {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxResponseFields = 256;
constexpr std::size_t kReadChunk = 16 * 1024;

base::Error backend_protocol(std::string message) {
    return base::Error::data_plane(base::ErrorKind::protocol, base::ErrorSide::backend, std::move(message));
}

base::Error backend_eof(std::string message) {
    return base::Error::io(base::IoKind::unexpected_eof, base::ErrorSide::backend, std::move(message));
}

// "content-type" -> "Content-Type", in place.
void title_case(char* begin, char* end) {
    bool upper = true;
    for (char* c = begin; c != end; ++c) {
        if (upper && *c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
        upper = *c == '-';
    }
}

// A field line "Name: value\r\n", the name in title case; well-known names come from a table
// built once. The line is written in one step: a head has a dozen of them.
void append_field_line(std::string& out, const http::Headers::Field& field) {
    static const auto titles = [] {
        std::array<std::string, http::kTokenCount> table;
        for (std::size_t i = 1; i < http::kTokenCount; ++i) {
            table[i] = http::token_name(static_cast<http::Token>(i));
            title_case(table[i].data(), table[i].data() + table[i].size());
        }
        return table;
    }();
    const bool known = field.token != http::Token::none;
    const std::string_view name = known ? std::string_view(titles[static_cast<std::size_t>(field.token)]) : field.name;
    const std::size_t at = out.size();
    const std::size_t length = name.size() + 2 + field.value.size() + 2;
    out.resize_and_overwrite(at + length, [&](char* p, std::size_t) {
        char* w = p + at;
        std::memcpy(w, name.data(), name.size());
        if (!known) title_case(w, w + name.size());
        w += name.size();
        *w++ = ':';
        *w++ = ' ';
        std::memcpy(w, field.value.data(), field.value.size());
        w += field.value.size();
        *w++ = '\r';
        *w = '\n';
        return at + length;
    });
}

// An empty response for the next head (outside the coroutine: a temporary there takes room in
// its frame).
void start_over(http::Response& response) { response = http::Response{}; }

bool method_expects_body(const http::Method& method) {
    const auto kind = method.kind();
    return kind == http::MethodKind::post || kind == http::MethodKind::put || kind == http::MethodKind::patch;
}

// When a read begins: at once, or after the work already queued on the thread. Right after a
// request went out its answer cannot be there yet, and a read at once would only find the socket
// empty (a wasted system call); by the connection's next turn it often is there.
enum class ReadStart : bool { now, next_turn };

// Reads more bytes into the connection's buffer (keeping what is unparsed). 0 at the backend's
// end of stream.
asio::awaitable<base::Result<std::size_t>> fill(Connection& connection, asio::cancellation_slot watch = {},
                                                ReadStart start = ReadStart::now) {
    if (connection.start > 0) {
        connection.buffer.erase(0, connection.start);
        connection.start = 0;
    }
    const std::size_t old = connection.buffer.size();
    // Room for the read, left uninitialised (zeroing 16 KiB per read would cost more than the
    // exchange itself).
    connection.buffer.resize_and_overwrite(old + kReadChunk, [](char*, std::size_t n) { return n; });
    base::Result<std::size_t> read = std::size_t{0};
    if (asio::ip::tcp::socket* socket = connection.transport->plain_socket()) {
        if (!watch.is_connected()) watch = (co_await asio::this_coro::cancellation_state).slot();
        bool cancelled = false;
        if (start == ReadStart::next_turn) {
            // No operation listens to the slot while the turn comes: a cancellation meanwhile is
            // noted here, and the read is not started.
            const base::SlotHandlerGuard guard{watch};
            if (watch.is_connected()) watch.assign([&cancelled](asio::cancellation_type) { cancelled = true; });
            co_await base::next_turn(socket->get_executor());
        }
        if (cancelled) {
            read = plain_read_result(asio::error::operation_aborted, 0);
        } else {
            auto [ec, n] = co_await socket->async_read_some(
                asio::buffer(connection.buffer.data() + old, kReadChunk),
                asio::bind_cancellation_slot(watch, asio::as_tuple(asio::use_awaitable)));
            read = plain_read_result(ec, n);
        }
    } else {
        read = co_await connection.transport->read_some(std::span(connection.buffer.data() + old, kReadChunk), watch);
    }
    connection.buffer.resize(old + (read ? *read : 0));
    co_return read;
}

// The failure of the client's own request body, when that is what ended the upload.
std::optional<base::Error> client_upload_error(const Connection& c) {
    if (c.upload_error && c.upload_error->side() == base::ErrorSide::client) return c.upload_error;
    return std::nullopt;
}

// The raw connection after a 101 answer: bytes read past the head come first.
class UpgradedConnection final : public http::UpgradedIo {
public:
    explicit UpgradedConnection(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
    asio::any_io_executor get_executor() override { return connection_->transport->get_executor(); }
    asio::awaitable<base::Result<std::size_t>> read_some(std::span<char> buffer) override {
        Connection& c = *connection_;
        if (c.start < c.buffer.size()) {
            const std::size_t n = std::min(buffer.size(), c.buffer.size() - c.start);
            std::copy_n(c.buffer.data() + c.start, n, buffer.data());
            c.start += n;
            co_return n;
        }
        co_return co_await c.transport->read_some(buffer);
    }
    asio::awaitable<base::Status> write_all(std::string_view bytes) override {
        co_return co_await connection_->transport->write_all(bytes);
    }
    asio::awaitable<base::Status> shutdown_send() override {
        connection_->transport->shutdown_send();
        co_return base::Status{};
    }
    void close() noexcept override { connection_->transport->close(); }

private:
    std::shared_ptr<Connection> connection_;
};

// A 101 answer: the connection becomes the answer's upgraded stream, and the answer has no body.
void hand_over_upgrade(http::Response& response, std::shared_ptr<Connection> connection) {
    auto [promise, handle] = http::UpgradePromise::make(connection->transport->get_executor());
    promise.fulfil(std::make_unique<UpgradedConnection>(std::move(connection)));
    response.extensions.insert(std::move(handle));
    response.body = http::Body::empty();
}

// Writes a streaming request body; ends the upload state of the connection either way. A
// failure of the body itself (the client's side) closes the connection so the exchange ends.
asio::awaitable<void> upload(std::shared_ptr<Connection> connection, http::Body body, bool chunked) {
    Connection& c = *connection;
    std::string bytes;  // one buffer for the whole upload
    while (true) {
        auto frame = co_await body.next();
        if (!frame) {
            base::Error error = std::move(frame.error());
            if (error.kind() == base::ErrorKind::none) {
                error = base::Error::io(base::IoKind::other, base::ErrorSide::client, error.joined());
            }
            c.upload_error = std::move(error);
            c.reusable = false;
            c.transport->close();
            break;
        }
        bytes.clear();
        bool last = false;
        if (frame->is_data()) {
            if (chunked) {
                fmt::format_to(std::back_inserter(bytes), "{:x}\r\n", frame->data.size());
                bytes += frame->data;
                bytes += "\r\n";
            } else {
                bytes.assign(frame->data);
            }
        } else {
            last = true;
            if (chunked) {
                bytes = "0\r\n";
                if (frame->is_trailers()) {
                    for (const auto& field : frame->trailers) {
                        append_field_line(bytes, field);
                    }
                }
                bytes += "\r\n";
            }
        }
        if (!bytes.empty()) {
            auto written = co_await c.transport->write_all(bytes);
            if (!written) {
                // The backend may have answered early; the head read decides.
                c.upload_error = std::move(written.error());
                c.reusable = false;
                break;
            }
        }
        if (last) break;
    }
    c.uploading = false;
}

}  // namespace

// Idle connections of one worker, touched only on that worker's thread.
struct Client::IdlePool : std::enable_shared_from_this<Client::IdlePool> {
    using Clock = std::chrono::steady_clock;

    std::size_t index = 0;
    std::size_t max_idle = 0;
    Clock::duration idle_timeout{};
    // Oldest first: a connection joins at the back with the time it joins, and leaves from
    // wherever it is without reordering the rest.
    std::vector<std::shared_ptr<Connection>> idle;
    // HTTP/2 sessions, shared by concurrent exchanges.
    std::vector<std::shared_ptr<H2Session>> sessions;
    // Set once, on the worker, by the first connection kept; `used` publishes it.
    std::optional<asio::any_io_executor> executor;
    std::atomic<bool> used{false};
    // The sweep runs while the pool holds anything; it stops on `stop`, cancelled with the pool.
    bool sweeping = false;
    base::CancellationToken stop;

    // Closes what waited longer than the idle timeout, whatever its host; runs whenever the pool
    // is used and when its sweep wakes. Only the oldest are looked at: the first that may stay
    // ends the search.
    void expire(Clock::time_point now) {
        auto stays = idle.begin();
        while (stays != idle.end() && now - (*stays)->idle_since >= idle_timeout) {
            (*stays)->transport->close();
            ++stays;
        }
        idle.erase(idle.begin(), stays);
        std::erase_if(sessions, [&](const std::shared_ptr<H2Session>& s) {
            const auto since = h2_idle_since(*s);
            if (!since || now - *since < idle_timeout) return false;
            h2_close(*s);
            return true;
        });
    }

    // When the next idle connection or session runs out; nothing when the pool holds none. A
    // session still carrying exchanges is looked at again one idle timeout from now.
    std::optional<Clock::time_point> next_expiry(Clock::time_point now) const {
        std::optional<Clock::time_point> next;
        const auto sooner = [&next](Clock::time_point t) { next = next ? std::min(*next, t) : t; };
        if (!idle.empty()) sooner(idle.front()->idle_since + idle_timeout);
        for (const auto& s : sessions) sooner(h2_idle_since(*s).value_or(now) + idle_timeout);
        return next;
    }

    // Starts the sweep on the pool's worker unless it runs already: idle connections close when
    // they run out, whether or not the pool is used again. Called once the pool holds what was
    // just kept (the sweep may begin before this returns).
    void sweep_on(const asio::any_io_executor& worker);

    std::shared_ptr<Connection> take(const std::string& key) {
        expire(std::chrono::steady_clock::now());
        for (std::size_t i = idle.size(); i-- > 0;) {
            if (idle[i]->key != key) continue;
            std::shared_ptr<Connection> c = std::move(idle[i]);
            idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
            if (!c->transport->idle_usable()) {
                c->transport->close();
                continue;
            }
            return c;
        }
        return nullptr;
    }

    void give(std::shared_ptr<Connection> c) {
        const auto now = std::chrono::steady_clock::now();
        expire(now);
        // Fewer idle connections in all than a host may keep: no need to count that host's.
        std::size_t same = 0;
        if (idle.size() >= max_idle) {
            for (const auto& other : idle) same += other->key == c->key;
        }
        if (same >= max_idle) {
            // The oldest of that host makes room.
            auto oldest =
                std::find_if(idle.begin(), idle.end(), [&](const auto& other) { return other->key == c->key; });
            if (oldest == idle.end()) {
                c->transport->close();
                return;
            }
            (*oldest)->transport->close();
            idle.erase(oldest);
        }
        c->idle_since = now;
        if (!used.load(std::memory_order_relaxed)) {
            executor = c->transport->get_executor();
            used.store(true, std::memory_order_release);
        }
        const asio::any_io_executor worker = c->transport->get_executor();
        idle.push_back(std::move(c));
        sweep_on(worker);
    }

    std::shared_ptr<H2Session> session(const std::string& key) {
        // A session that takes no new streams (GOAWAY, failure) leaves the pool; its open streams
        // finish and its read loop ends with the connection.
        std::erase_if(sessions, [](const auto& s) { return !h2_usable(*s); });
        expire(std::chrono::steady_clock::now());
        for (const auto& s : sessions) {
            if (h2_key(*s) == key) return s;
        }
        return nullptr;
    }

    void keep(std::shared_ptr<H2Session> s) {
        h2_mark_pooled(*s);
        if (!used.load(std::memory_order_relaxed)) {
            executor = s_executor;
            used.store(true, std::memory_order_release);
        }
        sessions.push_back(std::move(s));
        if (s_executor) sweep_on(*s_executor);
    }
    std::optional<asio::any_io_executor> s_executor;

    ~IdlePool() {
        stop.cancel();
        for (auto& c : idle) c->transport->close();
        for (auto& s : sessions) h2_close(*s);
    }
};

namespace {

// The sweep of one worker's pool: wakes when the next idle connection runs out and closes what
// has; ends once the pool holds nothing (the next connection kept starts it again), is gone, or
// `stop` is cancelled. The pool is never held across a wait.
asio::awaitable<void> sweep_idle(std::weak_ptr<Client::IdlePool> weak, base::CancellationToken stop) {
    for (;;) {
        std::chrono::steady_clock::duration wait{};
        {
            const std::shared_ptr<Client::IdlePool> pool = weak.lock();
            if (!pool) co_return;
            const auto now = std::chrono::steady_clock::now();
            pool->expire(now);
            const auto next = pool->next_expiry(now);
            if (!next) {
                pool->sweeping = false;
                co_return;
            }
            wait = *next - now;
        }
        if (!co_await base::sleep_unless_cancelled(wait, stop)) co_return;
    }
}

}  // namespace

void Client::IdlePool::sweep_on(const asio::any_io_executor& worker) {
    if (sweeping) return;
    sweeping = true;
    asio::co_spawn(worker, sweep_idle(weak_from_this(), stop), asio::detached);
}

namespace {

// The body of a backend's HTTP/1.1 response, read from its connection frame by frame. At its end
// a keep-alive connection goes back to its worker's idle pool; dropped before, it is closed.
class ResponseBody final : public http::ReportingSource {
public:
    ResponseBody(std::shared_ptr<Connection> connection, base::Recycled<ResponseParser> parser)
        : connection_(std::move(connection)), parser_(std::move(parser)) {
        if (auto length = parser_->content_length()) hint_ = http::SizeHint::exactly(*length);
    }

    ~ResponseBody() override {
        if (!connection_) return;
        if (drained_) {
            // The consumer saw the last bytes and needed no end frame: settle the connection.
            (void)finish();
        } else {
            connection_->transport->close();
        }
    }

    // What the bytes already read give: a frame, or nullopt when more have to be read.
    std::optional<base::Result<http::Frame>> poll() override {
        if (trailers_) {
            http::Headers trailers = std::move(*trailers_);
            trailers_.reset();
            return http::Frame::make_trailers(std::move(trailers));
        }
        if (!connection_) return http::Frame::make_end();
        Connection& c = *connection_;
        // Everything read so far is parsed at once, and the data of all its chunks becomes one
        // frame: each chunk's bytes are moved back over the framing already parsed (the buffer
        // keeps them until the next read).
        char* gathered = nullptr;
        std::size_t gathered_size = 0;
        while (!parser_->is_done() && c.start < c.buffer.size()) {
            boost::beast::error_code ec;
            const std::size_t used =
                parser_->put(asio::buffer(c.buffer.data() + c.start, c.buffer.size() - c.start), ec);
            c.start += used;
            if (ec && ec != boost::beast::http::error::need_more) {
                fail_connection();
                return base::fail(backend_protocol("malformed response body from the backend: " + ec.message()));
            }
            if (auto chunk = parser_->take_body_chunk()) {
                char* at = c.buffer.data() + (chunk->data() - c.buffer.data());
                if (gathered == nullptr) {
                    gathered = at;
                } else if (at != gathered + gathered_size) {
                    std::memmove(gathered + gathered_size, at, chunk->size());
                }
                gathered_size += chunk->size();
            }
            if (ec || used == 0) break;
        }
        if (gathered_size > 0) {
            // The body's last bytes: the end needs no further call (it comes with the next one,
            // or with the destruction, whichever is first).
            drained_ = parser_->is_done() && parser_->trailers().empty();
            return http::Frame::make_data(std::string_view(gathered, gathered_size));
        }
        if (parser_->is_done()) return finish();
        return std::nullopt;
    }

    asio::awaitable<base::Result<http::Frame>> next() override {
        asio::cancellation_slot waits;
        bool asked = false;
        while (true) {
            if (auto frame = poll()) co_return reported(std::move(*frame));
            if (watch() != nullptr && !asked) {
                asked = true;
                const asio::any_io_executor executor = co_await asio::this_coro::executor;
                waits = waiting(executor, co_await asio::this_coro::cancellation_state);
            }
            Connection& c = *connection_;
            auto read = co_await fill(c, waits);
            if (read && *read == 0) {
                boost::beast::error_code ec;
                parser_->put_eof(ec);
                if (!ec && parser_->is_done()) {
                    c.reusable = false;
                    co_return reported(finish());
                }
            }
            if (!read || *read == 0) {
                // The client's upload failing closed the connection under the answer: the
                // answer ends with the client's error.
                base::Error error = client_upload_error(c).value_or(
                    read ? backend_eof("the backend closed the connection before the response body ended")
                         : std::move(read.error()));
                fail_connection();
                co_return reported(std::unexpected(std::move(error)));
            }
        }
    }

    http::SizeHint size_hint() const override { return hint_; }
    bool is_end_stream() const override { return drained_ || (!connection_ && !trailers_); }
    // Made in a kept block (send_http1), it goes back there.
    void release() noexcept override { base::RecycledDelete<ResponseBody>()(this); }

    // For a response without a body (the parser is done with the head): settles the connection
    // at once, as the first next() would.
    void settle_without_body() {
        if (connection_ && parser_->is_done()) (void)finish();
    }

private:
    base::Result<http::Frame> finish() {
        drained_ = false;
        std::shared_ptr<Connection> c = std::move(connection_);
        if (!parser_->trailers().empty()) trailers_ = std::move(parser_->trailers());
        const bool reusable = c->reusable && !c->uploading && parser_->keep_alive() && c->start == c->buffer.size();
        // A connection goes back to its own worker's idle pool only, and only on that worker.
        const auto pool = reusable ? c->pool.lock() : nullptr;
        const auto here = base::current_worker();
        if (pool && here && *here == pool->index) {
            pool->give(std::move(c));
        } else {
            c->transport->close();
        }
        if (trailers_) {
            http::Headers trailers = std::move(*trailers_);
            trailers_.reset();
            return http::Frame::make_trailers(std::move(trailers));
        }
        return http::Frame::make_end();
    }

    void fail_connection() {
        connection_->transport->close();
        connection_.reset();
    }

    std::shared_ptr<Connection> connection_;
    base::Recycled<ResponseParser> parser_;
    std::optional<http::Headers> trailers_;
    http::SizeHint hint_{};
    bool drained_ = false;
};

}  // namespace

Client::Client(TimedConnector connector, ClientSettings settings, std::size_t workers)
    : connector_(std::move(connector)), settings_(settings) {
    pools_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        auto pool = std::make_shared<IdlePool>();
        pool->index = i;
        pool->max_idle = settings_.max_idle_per_host;
        pool->idle_timeout = settings_.idle_timeout;
        pools_.push_back(std::move(pool));
    }
}

Client::~Client() {
    // Idle connections are closed on their own worker. A pool nobody used holds none; one a
    // worker is using right now dies there when the worker lets go of it.
    // Once the workers were joined (the process is ending) their contexts may be gone, and with
    // them what an idle connection would need to close: the pools are set aside untouched and
    // the process exit closes their sockets.
    if (base::workers_finished()) {
        static auto* const set_aside = new std::vector<std::shared_ptr<IdlePool>>();
        static std::mutex set_aside_mutex;
        std::lock_guard lock(set_aside_mutex);
        for (auto& pool : pools_) {
            if (pool->used.load(std::memory_order_acquire)) set_aside->push_back(std::move(pool));
        }
        return;
    }
    const auto here = base::current_worker();
    for (std::size_t i = 0; i < pools_.size(); ++i) {
        if (!pools_[i]->used.load(std::memory_order_acquire) || (here && *here == i)) continue;
        const asio::any_io_executor executor = *pools_[i]->executor;
        asio::post(executor, [pool = std::move(pools_[i])]() mutable { pool.reset(); });
    }
}

std::shared_ptr<Client::IdlePool> Client::pool_here() const {
    if (settings_.max_idle_per_host == 0) return nullptr;
    const auto here = base::current_worker();
    if (!here || *here >= pools_.size()) return nullptr;
    return pools_[*here];
}

namespace {

asio::awaitable<SendResult> ready(SendResult result) { co_return result; }

}  // namespace

// Not a coroutine: on the common path, a pooled HTTP/1.1 connection, the exchange's own coroutine
// is handed back to be awaited directly, without a frame of this function in between.
asio::awaitable<SendResult> Client::send(const http::Request& head, http::Body body, asio::cancellation_slot watch) {
    auto uri = split_uri(head.target);
    if (!uri) {
        return ready(std::unexpected(
            base::Error::data_plane(base::ErrorKind::protocol, base::ErrorSide::internal, uri.error().joined())));
    }
    // The pool key, in a per-thread buffer: a reused connection needs no string of its own.
    thread_local std::string lookup;
    lookup.clear();
    lookup.append(uri->target.scheme).append("://").append(uri->target.host).append(":");
    base::append_decimal(lookup, std::uint64_t{uri->target.port});
    std::shared_ptr<IdlePool> pool = pool_here();
    // A pooled HTTP/2 session goes first where HTTP/2 may be spoken.
    std::shared_ptr<H2Session> session;
    if (pool && settings_.protocol != Protocol::http1) session = pool->session(lookup);
    if (pool && !session) {
        if (std::shared_ptr<Connection> connection = pool->take(lookup)) {
            stats_.connections_reused.fetch_add(1, std::memory_order_relaxed);
            connection->pool = pool;
            return send_http1(std::move(connection), head, uri->path, uri->authority, std::move(body), watch);
        }
    }
    return send_opening(head, std::move(*uri), lookup, std::move(pool), std::move(session), std::move(body), watch);
}

asio::awaitable<SendResult> Client::send_opening(const http::Request& head, SplitUri uri, std::string key,
                                                 std::shared_ptr<IdlePool> pool, std::shared_ptr<H2Session> session,
                                                 http::Body body, asio::cancellation_slot watch) {
    // The exchange is awaited at one place only: every awaited result takes room in this frame.
    std::shared_ptr<Connection> connection;
    if (session) {
        stats_.connections_reused.fetch_add(1, std::memory_order_relaxed);
    } else {
        asio::awaitable<base::Result<std::unique_ptr<Transport>>> connecting = connector_.connect(uri.target);
        if (watch.is_connected()) {
            connecting = base::watched(co_await asio::this_coro::executor, std::move(connecting), watch);
        }
        base::Result<std::unique_ptr<Transport>> opened = co_await std::move(connecting);
        if (!opened) co_return opening_failed(std::move(opened.error()));
        stats_.connections_opened.fetch_add(1, std::memory_order_relaxed);
        const bool h2 =
            (settings_.protocol == Protocol::http2 && uri.target.scheme == "http") || (*opened)->alpn() == "h2";
        if (h2) {
            auto executor = (*opened)->get_executor();
            auto started = start_h2(std::move(*opened), std::move(key), settings_);
            if (!started) co_return opening_failed(std::move(started.error()));
            session = std::move(*started);
            if (pool) {
                // The same worker may have opened another session meanwhile; both serve.
                pool->s_executor = executor;
                pool->keep(session);
            }
        } else {
            connection = std::make_shared<Connection>();
            connection->transport = std::move(*opened);
            connection->key = std::move(key);
        }
    }
    asio::awaitable<SendResult> exchange;
    if (session) {
        exchange = h2_send(std::move(session), head, uri, std::move(body));
        if (watch.is_connected())
            exchange = base::watched(co_await asio::this_coro::executor, std::move(exchange), watch);
    } else {
        if (pool) connection->pool = pool;
        exchange = send_http1(std::move(connection), head, uri.path, uri.authority, std::move(body), watch);
    }
    co_return co_await std::move(exchange);
}

asio::awaitable<SendResult> Client::send_http1(std::shared_ptr<Connection> connection, const http::Request& head,
                                               std::string_view path, std::string_view authority, http::Body body,
                                               asio::cancellation_slot watch) {
    Connection& c = *connection;
    if (head.method.kind() == http::MethodKind::connect && head.extensions.contains<http::ConnectProtocol>()) {
        // Extended CONNECT exists only in HTTP/2 and HTTP/3 (here: ALPN chose HTTP/1.1).
        c.transport->close();
        co_return exchange_failed(base::Error::data_plane(base::ErrorKind::protocol, base::ErrorSide::backend,
                                                          "Extended CONNECT needs an HTTP/2 connection"));
    }
    const bool head_request = head.method.kind() == http::MethodKind::head;

    std::string& out = c.head;
    out.clear();
    out.reserve(256 + head.headers.size() * 32);
    out += head.method.name();
    out += ' ';
    out += path;
    out += " HTTP/1.1\r\n";
    if (!head.headers.contains(http::Token::host)) {
        out += "Host: ";
        out += authority;
        out += "\r\n";
    }
    const bool had_length = head.headers.contains(http::Token::content_length);
    for (const auto& field : head.headers) {
        if (field.is(http::Token::content_length) || field.is(http::Token::transfer_encoding)) continue;
        append_field_line(out, field);
    }
    bool chunked = false;
    const bool empty = body.is_end_stream();
    if (empty) {
        if (had_length || method_expects_body(head.method)) out += "Content-Length: 0\r\n";
    } else if (auto exact = body.size_hint().exact()) {
        out += fmt::format("Content-Length: {}\r\n", *exact);
    } else {
        out += "Transfer-Encoding: chunked\r\n";
        chunked = true;
    }
    out += "\r\n";
    const auto buffered = body.buffered();
    if (buffered && !chunked) {
        out += *buffered;
        body.mark_buffer_read();
    }
    if (!c.transport->write_at_once(out)) {
        if (auto written = co_await c.transport->write_all(out, watch); !written) {
            c.transport->close();
            co_return exchange_failed(std::move(written.error()));
        }
    }
    if (!body.is_end_stream()) {
        c.uploading = true;
        asio::co_spawn(c.transport->get_executor(), upload(connection, std::move(body), chunked), asio::detached);
    }

    // The head, skipping interim answers other than 101.
    http::Response response;
    base::Recycled<ResponseParser> parser;
    ReadStart start = ReadStart::next_turn;
    while (true) {
        start_over(response);
        parser = base::make_recycled<ResponseParser>(response, kMaxResponseFields);
        parser->header_limit(static_cast<std::uint32_t>(settings_.max_head_bytes));
        if (head_request) parser->skip(true);
        bool got_any = false;
        while (!parser->is_header_done()) {
            if (c.start < c.buffer.size()) {
                boost::beast::error_code ec;
                const std::size_t used =
                    parser->put(asio::buffer(c.buffer.data() + c.start, c.buffer.size() - c.start), ec);
                c.start += used;
                got_any = true;
                if (!ec) continue;
                if (ec != boost::beast::http::error::need_more) {
                    c.transport->close();
                    co_return exchange_failed(
                        backend_protocol("invalid response head from the backend: " + ec.message()));
                }
            }
            auto read = co_await fill(c, watch, start);
            start = ReadStart::now;
            if (!read || *read == 0) {
                c.transport->close();
                if (auto client_failed = client_upload_error(c)) co_return exchange_failed(std::move(*client_failed));
                if (!read) co_return exchange_failed(std::move(read.error()));
                (void)got_any;
                co_return exchange_failed(
                    backend_eof("the backend closed the connection before sending a response head"));
            }
        }
        if (response.status >= 100 && response.status < 200 && response.status != 101) continue;
        break;
    }

    if (response.status == 101) {
        c.reusable = false;
        hand_over_upgrade(response, std::move(connection));
        co_return response;
    }

    const bool no_body = parser->is_done() || head_request;
    auto source = base::make_recycled<ResponseBody>(std::move(connection), std::move(parser));
    if (no_body) {
        // Nothing to read: settle the connection now.
        source->settle_without_body();
        response.body = http::Body::empty();
    } else {
        response.body = http::Body::adopt(source.release());
    }
    co_return response;
}

namespace {

Protocol protocol_of(const vhost::Backend& backend, bool http1_only, bool https) {
    if (http1_only) return Protocol::http1;
    switch (backend.protocol) {
        case vhost::UpstreamProtocol::http1: return Protocol::http1;
        case vhost::UpstreamProtocol::http2: return https ? Protocol::negotiated : Protocol::http2;
        case vhost::UpstreamProtocol::automatic: return https ? Protocol::negotiated : Protocol::http1;
    }
    return Protocol::http1;
}

std::vector<std::string> alpn_of(Protocol protocol) {
    switch (protocol) {
        case Protocol::http1: return {};
        case Protocol::http2: return {"h2"};
        case Protocol::negotiated: return {"h2", "http/1.1"};
    }
    return {};
}

}  // namespace

base::Result<std::shared_ptr<Client>> client_with_timeout(const vhost::Backend& backend, const AddressPolicy& policy,
                                                          bool http1_only, const balance::Keepalive& keepalive,
                                                          std::chrono::steady_clock::duration connect_timeout,
                                                          std::size_t workers) {
    auto parsed = url::parse(backend.url);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const bool https = parsed->scheme == "https";
    std::optional<std::string> connect_host;
    if (backend.tls_server_name) {
        if (!parsed->host || parsed->host->empty()) return base::fail("backend host missing");
        connect_host = *parsed->host;
        if (connect_host->size() >= 2 && connect_host->front() == '[') {
            connect_host = connect_host->substr(1, connect_host->size() - 2);
        }
    }
    ClientSettings settings;
    settings.protocol = protocol_of(backend, http1_only, https);
    settings.idle_timeout = base::saturating_seconds(keepalive.idle_timeout_seconds);
    settings.max_idle_per_host = keepalive.enabled ? keepalive.max_idle_per_host : 0;
    if (keepalive.enabled && keepalive.tcp_keepalive_seconds > 0) {
        settings.ping_interval = base::saturating_seconds(keepalive.tcp_keepalive_seconds);
    }

    TimedConnector::Options options;
    options.connect_timeout = connect_timeout;
    options.connect_host = connect_host;
    if (keepalive.enabled) options.tcp_keepalive = std::chrono::seconds(keepalive.tcp_keepalive_seconds);
    // Built for every backend: an http URL never uses it, but a broken CA is reported either way.
    tls::ClientOptions tls_options;
    tls_options.verify = backend.tls_verify;
    tls_options.extra_ca_pem = backend.tls_ca_pem;
    tls_options.alpn = alpn_of(settings.protocol == Protocol::http2 ? Protocol::http2 : settings.protocol);
    if (https || backend.tls_ca_pem) options.tls = ZG_TRY(tls::ClientConfig::create(tls_options));

    GuardedResolver resolver(policy, connect_host);
    TimedConnector connector(policy, std::move(resolver), std::move(options));
    return std::make_shared<Client>(std::move(connector), settings, std::move(workers));
}

base::Result<std::shared_ptr<Client>> one_shot_client(const OneShotOptions& given) {
    vhost::Backend backend;
    backend.url = "http://localhost";
    backend.allow_private = given.allow_private;
    AddressPolicy policy = given.any_address ? AddressPolicy::unrestricted() : ZG_TRY(AddressPolicy::create(backend));
    TimedConnector::Options options;
    options.connect_timeout = given.connect_timeout;
    if (given.tls) {
        options.tls = given.tls;
    } else {
        tls::ClientOptions tls_options;
        tls_options.verify = given.verify;
        tls_options.extra_ca_pem = given.extra_ca_pem;
        tls_options.alpn = alpn_of(given.protocol);
        options.tls = ZG_TRY(tls::ClientConfig::create(tls_options));
    }
    ClientSettings settings;
    settings.protocol = given.protocol;
    settings.max_idle_per_host = 0;
    GuardedResolver::Options lookup_options;
    if (given.lookup) lookup_options.lookup = given.lookup;
    GuardedResolver resolver(policy, std::nullopt, std::move(lookup_options));
    TimedConnector connector(policy, std::move(resolver), std::move(options));
    return std::make_shared<Client>(std::move(connector), settings, std::size_t{0});
}

}  // namespace upstream
