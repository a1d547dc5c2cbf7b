#pragma once
// One QUIC connection with HTTP/3 over it, on the worker whose socket receives its packets.
// Its life (start, reading packets, timers, drain, close) is in connection.cpp, its writing of
// packets in connection_write.cpp, its request streams in connection_streams.cpp, and the
// callbacks of the QUIC and HTTP/3 layers in quic_callbacks.cpp and http3_callbacks.cpp.

#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/error.h"
#include "base/semaphore.h"
#include "http/message.h"
#include "http3/address.h"
#include "http3/connection_id.h"
#include "http3/endpoint_shared.h"
#include "http3/stream.h"
#include "net/address.h"
#include "tls/quic_crypto.h"

namespace http3 {

namespace asio = boost::asio;

class Worker;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(std::shared_ptr<Worker> worker, std::shared_ptr<const Shared> shared, base::Semaphore::Permit permit,
               asio::any_io_executor ex)
        : worker_(std::move(worker)),
          shared_(std::move(shared)),
          permit_(std::move(permit)),
          ex_(std::move(ex)),
          timer_(ex_) {}
    ~Connection();

    base::Status start(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* original_dcid, const Address& local,
                       const Address& remote, std::shared_ptr<const tls::QuicCrypto> crypto);
    void on_read(const Address& local, const Address& remote, const std::uint8_t* data, std::size_t length);
    void begin_drain();
    void close_now(std::uint64_t app_code, std::string_view reason);
    bool finished() const { return finished_; }
    ngtcp2_conn* native() const { return conn_; }

    // The stream interface of a request task.
    asio::awaitable<base::Result<std::optional<std::string_view>>> receive_data(Stream& st);
    asio::awaitable<base::Result<std::optional<http::Headers>>> receive_trailers(Stream& st);
    void stop_sending(Stream& st, std::uint64_t code);
    asio::awaitable<base::Status> send_head(Stream& st, const http::Response& head);
    asio::awaitable<base::Status> send_data(Stream& st, std::string_view bytes,
                                            std::optional<std::chrono::nanoseconds> wait_limit);
    base::Status send_trailers(Stream& st, const http::Headers& trailers);
    base::Status finish(Stream& st);
    void reset(Stream& st, std::uint64_t code);

private:
    friend struct QuicCallbacks;
    friend struct Http3Callbacks;

    std::shared_ptr<Stream> find(std::int64_t id) const {
        auto found = streams_.find(id);
        return found == streams_.end() ? nullptr : found->second;
    }
    bool setup_http3();
    void established();
    void write();
    void write_soon();
    void arm_timer();
    void on_timer();
    void fail_read(int rv);
    void end(bool handshake_failed);
    void credit(Stream& st, std::size_t n);
    void spawn_request(const std::shared_ptr<Stream>& st);
    static asio::awaitable<void> request_task(std::shared_ptr<Connection> self, std::shared_ptr<Stream> st);
    void task_done();
    void answer_peer_goaway();
    // After the final GOAWAY (ours at shutdown, or in answer to the client's), the connection
    // closes once no request task runs and every request stream is closed.
    void maybe_finish_drain();
    void send_packet(const std::uint8_t* data, std::size_t length);
    // While a request stream is open the connection pings the client well within the idle
    // timeout, so a request whose answer takes longer (a slow backend) is not ended as idle;
    // with none open, the idle timeout ends the connection as usual.
    void update_keep_alive();
    // The CONNECTION_CLOSE of ccerr_, unless the connection is closing or draining already.
    void send_connection_close();
    // Acknowledged or dropped response bytes leave the connection's send window; streams that
    // waited for room are woken once there is some.
    void release_room(std::uint64_t n) {
        const bool was_full = unacked_ >= shared_->transport.send_window;
        unacked_ -= std::min(unacked_, n);
        if (was_full && unacked_ < shared_->transport.send_window) {
            for (auto& [id, st] : streams_) st->out_waiter.wake();
        }
    }

    std::shared_ptr<Worker> worker_;
    std::shared_ptr<const Shared> shared_;
    base::Semaphore::Permit permit_;
    asio::any_io_executor ex_;
    asio::steady_timer timer_;

    ngtcp2_conn* conn_ = nullptr;
    nghttp3_conn* h3_ = nullptr;
    std::unique_ptr<tls::QuicTlsSession> tls_;
    ngtcp2_connection_close_error ccerr_{};
    Address local_;
    Address remote_;
    CidKey client_dcid_;
    bool client_dcid_registered_ = false;
    net::SocketAddress local_address_;
    net::SocketAddress peer_address_;

    std::unordered_map<std::int64_t, std::shared_ptr<Stream>> streams_;
    std::size_t tasks_ = 0;
    std::uint64_t unacked_ = 0;
    bool handshake_done_ = false;
    bool counted_ = false;
    bool draining_ = false;
    bool shutdown_sent_ = false;
    bool final_goaway_ = false;
    bool peer_goaway_ = false;
    bool write_posted_ = false;
    bool keep_alive_ = false;
    bool timer_armed_ = false;
    ngtcp2_tstamp timer_expiry_ = 0;  // what the armed timer waits for
    bool finished_ = false;
    std::optional<std::string> error_;
};

}  // namespace http3
