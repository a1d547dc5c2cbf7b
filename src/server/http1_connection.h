#pragma once
// One HTTP/1.1 connection: requests one after the other (pipelined ones included), streaming
// bodies both ways, Expect: 100-continue, protocol switches, keep-alive and graceful shutdown.

#include <array>
#include <initializer_list>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/cancellation.h"
#include "http/message.h"
#include "http/upgrade.h"
#include "server/connection_set.h"
#include "server/extensions.h"
#include "server/handler.h"
#include "server/http1_head.h"
#include "server/http1_parser.h"
#include "server/read_buffer.h"
#include "server/settings.h"

namespace server {

// What a connection needs from its listener; the handler outlives every connection.
struct ConnectionContext {
    net::SocketAddress peer;
    net::SocketAddress local;
    Handler* handler = nullptr;
    SharedLease lease;
    base::CancellationToken shutdown;
    std::uint8_t transport = Transport::kCleartext;
    Http1Settings settings;
};

class RequestBody;

class Http1Connection final : public LiveConnection {
public:
    Http1Connection(asio::ip::tcp::socket socket, ConnectionContext context);
    ~Http1Connection() override;

    // Serves the connection until it ends. Never throws.
    asio::awaitable<void> run();

    // Bound to the connection task: abort() emits a terminal cancellation on it.
    asio::cancellation_signal& cancel_signal() { return cancel_signal_; }

    // The connection task has completed: the object deletes itself as soon as no reader of the
    // request body is inside a read on it.
    void task_ended();

    void on_deadline() override;
    void begin_shutdown() override;
    void abort() override;

private:
    friend class RequestBody;

    enum class HeadStatus { ok, need_more, invalid };
    enum class WriteStatus { done, pending, stream, failed };

    asio::awaitable<void> serve();
    void begin_head(bool first);
    // Parses a complete head from the buffer; `invalid` leaves the status to answer in
    // error_status_.
    HeadStatus parse_head();
    void prepare_request();
    http::Response failure_response() const;
    // Writes the head and, for a body in memory, the body. `stream`: write_body() follows.
    WriteStatus start_response(http::Response& response, bool& keep_alive);
    asio::awaitable<bool> write_body(http::Response& response);
    asio::awaitable<bool> switch_protocols(http::Response& response);
    bool request_done() const;
    asio::awaitable<bool> finish_request_body(bool keep_alive);
    void reset_request();
    asio::awaitable<void> close_gracefully(bool linger);
    void queue_error(std::uint16_t status);

    // Body bytes of the current request (a data frame, the trailers or the end).
    asio::awaitable<base::Result<http::Frame>> pull_body();
    base::Status send_continue();
    void delete_later();
    // The debug event of a connection that ends with an error (not logged once shutdown began).
    void note_failure(std::string_view what);

    // Writes what the socket takes at once; the rest waits in pending_ for finish_write().
    // False when the connection failed.
    bool write_now(std::initializer_list<asio::const_buffer> buffers);
    bool has_pending() const { return pending_count_ > 0; }
    asio::awaitable<bool> finish_write();

    asio::ip::tcp::socket socket_;
    asio::any_io_executor executor_;
    ConnectionContext ctx_;
    asio::cancellation_signal cancel_signal_;
    ReadBuffer buffer_;
    std::optional<RequestParser> parser_;
    http::Request request_;
    std::string head_;  // serialised response head, reused
    std::string tail_;  // last chunk and trailers, reused
    ResponsePlan plan_;
    std::array<asio::const_buffer, 4> pending_;
    std::size_t pending_count_ = 0;
    std::uint16_t error_status_ = 400;
    std::size_t scanned_ = 0;  // head bytes searched for its end so far
    RequestBody* body_ = nullptr;  // the current request's body source while someone holds it
    http::UpgradePromise upgrade_;

    bool idle_ = false;              // waiting for the first byte of a head
    bool between_requests_ = false;  // idle_ after a response: the keep-alive wait
    bool failure_noted_ = false;
    bool reading_head_ = false;
    bool timed_out_ = false;
    bool shutting_down_ = false;
    bool aborted_ = false;
    bool expect_continue_ = false;
    bool continue_sent_ = false;
    bool response_started_ = false;
    bool body_broken_ = false;      // framing of the request body is lost: no further request
    bool trailers_delivered_ = false;
    bool task_done_ = false;
};

}  // namespace server
