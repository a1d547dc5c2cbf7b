#pragma once
// One HTTP/1.1 connection: requests one after the other (pipelined ones included), streaming
// bodies both ways, Expect: 100-continue, protocol switches, keep-alive and graceful shutdown.
//
// Every phase is timed: the wait for a request and its head by the keep-alive and header
// timeouts, each read of a request body and each write of a response by the body idle timeout
// (a write for as long as the client keeps taking bytes of it, however slowly).
// Reads and writes go through the connection's transport (the socket, or TLS over it) and have
// deadlines of their own, checked by the worker's sweeper; a deadline cancels only the operation
// of its direction.
//
// The connection owns itself through its task: the task holds it, and so does a reader of the
// request body for the time of one read. A connection waiting for its next request holds no read
// buffer and no task: it waits for readability with a plain callback that holds it, and a new
// task starts once bytes arrive, so an idle connection costs little more than this object.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/cancellation.h"
#include "base/kept_list.h"
#include "http/message.h"
#include "http/upgrade.h"
#include "server/connection_set.h"
#include "server/extensions.h"
#include "server/handler.h"
#include "server/http1_head.h"
#include "server/http1_parser.h"
#include "server/http1_transport.h"
#include "server/read_buffer.h"
#include "server/settings.h"
#include "server/tls_mode.h"
#include "server/write_watch.h"
#include "tls/stream.h"

namespace server {

// What every connection of one listener shares (one copy per listener, not per connection); the
// handler outlives every connection.
struct ConnectionShared {
    Handler* handler = nullptr;
    Router router;  // the owner of `handler`, for HTTP/2 connections switched to by h2c
    base::CancellationToken shutdown;
    Http1Settings settings;
    // An h2c upgrade request may switch the connection to HTTP/2 (cleartext listeners with h2c);
    // otherwise such a request is refused with 400.
    bool h2c = false;
    // Where the extended-CONNECT switch of a switched connection comes from (optional).
    std::shared_ptr<const SnapshotSource> snapshots;
    Clock::duration http2_idle_timeout = std::chrono::seconds(300);
};

// What a connection needs from its listener.
struct ConnectionContext {
    net::SocketAddress peer;
    net::SocketAddress local;
    SharedLease lease;
    std::shared_ptr<const ConnectionShared> shared;  // never null
    std::uint8_t transport = Transport::kCleartext;
};

class RequestBody;

class Http1Connection final : public LiveConnection, public std::enable_shared_from_this<Http1Connection> {
public:
    // `preload`: bytes already read from the socket, served before anything read later.
    Http1Connection(asio::ip::tcp::socket socket, ConnectionContext context, std::string_view preload = {});
    // A connection over TLS, its handshake done.
    Http1Connection(std::unique_ptr<tls::Stream> stream, ConnectionContext context);
    ~Http1Connection() override;

    // Serves the connection on its executor until it ends; leaves its connection set at the end.
    // The connection holds itself meanwhile (through its task, or its wait while idle).
    static void start(std::shared_ptr<Http1Connection> self);

    // The task's completion handler has returned.
    void task_done(std::shared_ptr<Http1Connection> self);
    // The wait of a parked connection completed.
    void woken(std::shared_ptr<Http1Connection> self, const boost::system::error_code& ec);

    void on_read_deadline() override;
    void on_write_deadline() override;
    void on_peer_check(Clock::time_point now) override;
    void begin_shutdown() override;
    void abort() override;

    // Where the connection is in its life.
    enum class Phase : std::uint8_t {
        waiting,     // for the first byte of a request (holds no read buffer)
        head,        // reading a request head
        handling,    // the handler has the request and may read its body
        responding,  // writing the response
        draining,    // dropping the unread rest of a request body
        closing,     // after the last response: lingering, closing
        switched,    // the socket went to the protocol switched to
        ended,       // the task is over
    };

private:
    friend class RequestBody;

    enum class HeadStatus : std::uint8_t { ok, need_more, invalid };
    enum class WriteStatus : std::uint8_t { done, pending, stream, failed };
    // Expect: 100-continue of the current request.
    enum class Continue : std::uint8_t { none, expected, sent };
    // The request body as read from the socket.
    enum class BodyState : std::uint8_t { reading, trailers_delivered, broken };
    // Why the connection stops early.
    enum class Stop : std::uint8_t { none, shutdown, aborted };
    // Which deadline passed last; `park`: the task's wait for the next request lasted long enough.
    enum class Timeout : std::uint8_t { none, read, write, park };

    // The connection's life (http1_connection.cpp): set-up, its task and parked waits, deadlines,
    // shutdown, abort and the close.
    void set_up();
    // Waits for the next request's first bytes without a task; woken() starts one.
    void park();
    void cancel_parked_wait();
    // Closes a connection that has nothing in flight: close_notify, end of sending, close.
    void close_now();
    asio::awaitable<void> close_gracefully();
    void finish();
    // The debug event of a connection that ends with an error (not logged once shutdown began).
    void note_failure(std::string_view what);
    void log_handler_failure(std::string_view what);

    // The request loop (http1_request_loop.cpp).
    // The connection task: serves requests until the connection ends or goes idle (parked).
    asio::awaitable<void> serve(std::shared_ptr<Http1Connection> self);
    // After a wait in the task ran out (Timeout::park): the rest of the keep-alive timeout is waited
    // parked, without the task. False when the connection is stopping instead.
    bool park_after_busy_wait(Clock::duration keep_alive);
    // One request and its response; true when the connection can carry another.
    asio::awaitable<bool> exchange();
    void prepare_request();
    bool request_done() const;
    void reset_request();

    // Request heads (http1_request_head.cpp).
    void begin_head(bool first);
    // Parses a complete head from the buffer; `invalid` leaves the status to answer in
    // error_status_.
    HeadStatus parse_head();
    // A read of what is there without waiting, into the buffer; would_block when nothing is.
    std::size_t read_now(boost::system::error_code& ec);

    // Request bodies (http1_request_body.cpp).
    // Body bytes of the current request (a data frame, the trailers or the end).
    asio::awaitable<base::Result<http::Frame>> pull_body();
    base::Status send_continue();
    // After the response: reads and drops an unread rest of the body to keep the connection,
    // within bounds. True when the connection can carry another request.
    asio::awaitable<bool> finish_request_body(bool keep_alive);

    // Responses (http1_response_writer.cpp).
    http::Response failure_response() const;
    // Writes the head and, for a body in memory, the body. `stream`: write_body() follows.
    WriteStatus start_response(http::Response& response, bool& keep_alive);
    asio::awaitable<bool> write_body(http::Response& response);
    // A bare error answer to a request that could not be read; the connection closes after it.
    void queue_error(std::uint16_t status);
    // Writes what the socket takes at once; the rest waits in pending_ for finish_write().
    // False when the connection failed.
    bool write_now(std::initializer_list<asio::const_buffer> buffers);
    bool has_pending() const { return ex_ && ex_->pending_count > 0; }
    asio::awaitable<bool> finish_write();

    // Protocol switches (http1_upgrade.cpp).
    asio::awaitable<bool> switch_protocols(http::Response& response);
    // The answer to an h2c upgrade request: 400 with the reason, or 101 with the HTTP/2
    // connection's task waiting for the switch.
    http::Response h2c_answer();

    // What one request needs while it is read and answered. A connection waiting for its next
    // request holds none: one is taken from a free list of the worker thread when a request
    // arrives and handed back (storage kept for the next) when the connection goes idle.
    struct Exchange {
        std::optional<RequestParser> parser;
        http::Request request;
        // The version the client's request line named; the handler may rewrite the request's own
        // (a proxy reuses it for the backend's request), the answer's framing follows this one.
        http::Version version = http::kHttp11;
        std::string head;  // serialised response head
        std::string tail;  // last chunk and trailers
        ResponsePlan plan;
        std::array<asio::const_buffer, 4> pending;
        std::size_t pending_count = 0;
        http::UpgradePromise upgrade;
        Clock::time_point discard_until = Clock::time_point::max();  // bound of dropping an unread body
    };
    void take_exchange();
    void release_exchange();
    static base::KeptList<std::unique_ptr<Exchange>>& free_exchanges();

    Http1Transport transport_;  // the socket, or TLS over it
    ConnectionContext ctx_;
    asio::cancellation_signal cancel_signal_;  // bound to the task: abort() emits on it
    ReadBuffer buffer_;
    std::unique_ptr<Exchange> ex_;
    HeadScanner scanner_;  // the end of the head being read
    RequestBody* body_ = nullptr;  // the current request's body source while someone holds it
    std::uint16_t error_status_ = 400;

    Phase phase_ = Phase::waiting;
    Continue continue_ = Continue::none;
    BodyState body_state_ = BodyState::reading;
    Stop stop_ = Stop::none;
    Timeout timed_out_ = Timeout::none;
    WriteWatch write_watch_;  // the write waiting for the client
    bool first_wait_ = true;      // the wait for the connection's first request
    bool linger_ = false;         // the peer may still be sending when the connection closes
    // A body that ends with the connection failed half-way: the close must not look like its end.
    bool reset_on_close_ = false;
    bool failure_noted_ = false;  // the one debug event of a failing connection is out
    bool hot_ = false;            // the task waits for the next request until the park deadline
    std::uint8_t served_ = 0;     // requests served, counted up to the point where it matters
    bool task_live_ = false;      // a task runs or its completion handler has not yet returned
    bool serving_ = false;        // serve() of the current task has not yet returned
    bool parked_ = false;         // waiting for readability without a task
    bool resume_pending_ = false; // woken while the last task was still completing
};

}  // namespace server
