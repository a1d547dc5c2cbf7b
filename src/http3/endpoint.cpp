#include "http3/endpoint.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/devector.hpp>
#include <fmt/format.h>

#include "base/deadline.h"
#include "base/join_set.h"
#include "base/logging.h"
#include "base/race.h"
#include "base/semaphore.h"
#include "base/unique_fd.h"
#include "http/h2_message.h"
#include "http3/receive_body.h"
#include "http3/request.h"
#include "http3/transport.h"
#include "net/asio.h"
#include "server/http1_head.h"
#include "server/waiter.h"
#include "tls/quic_crypto.h"

namespace http3 {

namespace {

using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kCidLength = 18;
constexpr std::size_t kMaxPacket = 1500;
// The largest datagram sent: path MTU discovery grows packets from 1,200 bytes up to what an
// Ethernet path carries over IPv6 (1,500 - 40 - 8), which IPv4 and loopback carry too.
constexpr std::size_t kMaxUdpPayload = 1452;
constexpr std::size_t kMinInitial = 1200;
constexpr std::size_t kFieldSectionLimit = 32768;
// A stream's response data not yet handed to the QUIC layer; the body is pulled below it.
constexpr std::size_t kStreamUnsentLimit = 64 * 1024;
constexpr auto kRetryTokenLifetime = std::chrono::seconds(10);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// Datagrams one write of a connection sends at most, before others get their turn.
constexpr std::size_t kPacketsPerWrite = 64;
// One sendmsg carries up to this many datagrams of one connection, segmented by the kernel
// (UDP_SEGMENT), all of one size but the last, within one maximal UDP payload.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxBatchBytes = 65507;
// Receiving: datagrams (or coalesced trains) per recvmmsg, room for each, and the calls made per
// wake-up before other work gets its turn.
constexpr std::size_t kReceiveBatch = 8;
constexpr std::size_t kReceiveSlot = 65536;
constexpr std::size_t kReceiveRounds = 8;

const std::shared_ptr<spdlog::logger>& log() {
    static const auto logger = base::logging::get("zel_gate::http3");
    return logger;
}

ngtcp2_tstamp timestamp() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Whether the calling coroutine has been asked to stop.
asio::awaitable<bool> stop_requested() {
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

void random_bytes(std::uint8_t* out, std::size_t n) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, out, n); }

// A connection ID as a table key, kept inline: every datagram looks one up.
struct CidKey {
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
    std::uint8_t length = 0;

    bool operator==(const CidKey&) const = default;
};

struct CidHash {
    std::size_t operator()(const CidKey& key) const {
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.length));
    }
};

CidKey cid_key(const std::uint8_t* data, std::size_t length) {
    CidKey key;
    key.length = static_cast<std::uint8_t>(std::min(length, key.bytes.size()));
    std::memcpy(key.bytes.data(), data, key.length);
    return key;
}
CidKey cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

// A socket address as stored for ngtcp2 paths.
struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* sa() { return reinterpret_cast<sockaddr*>(&storage); }
};

net::SocketAddress to_socket_address(const Address& address) {
    udp::endpoint endpoint;
    std::memcpy(endpoint.data(), &address.storage, address.length);
    endpoint.resize(address.length);
    net::SocketAddress out;
    auto ip = endpoint.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    out.ip = net::from_asio(ip);
    out.port = endpoint.port();
    return out;
}

// What every worker's endpoint shares.
struct Shared {
    Services services;
    Settings settings;
    Transport transport;
    net::SocketAddress address;
    std::shared_ptr<base::Semaphore> permits;
    std::array<std::uint8_t, 32> secret{};
};

class Worker;
class Connection;

using server::Waiter;

// One request stream: its head, the request data not yet read, and the response data until
// the client acknowledged it (the QUIC layer sends from these buffers without copying).
struct Stream {
    explicit Stream(std::int64_t stream_id) : id(stream_id) {}

    std::int64_t id;
    http::H2RequestBuilder builder;
    http::Request request;
    bool in_head_fields = true;
    bool head_ready = false;
    bool head_failed = false;
    Waiter head_waiter;

    boost::container::devector<std::string> in;  // allocates nothing while empty
    std::string current;
    bool in_end = false;
    std::optional<http::Headers> in_trailers;
    std::optional<std::string> in_error;
    bool reading_stopped = false;
    bool malformed = false;  // reset with H3_MESSAGE_ERROR; the HTTP/3 layer reads no more of it
    Waiter in_waiter;

    std::deque<std::string> out;
    std::size_t handed = 0;      // chunks at the front handed to the HTTP/3 layer
    std::size_t front_acked = 0;  // bytes of out.front() acknowledged
    std::size_t unsent = 0;
    std::uint64_t unacked = 0;  // handed to the HTTP/3 layer, not yet acknowledged
    bool out_eof = false;
    std::optional<http::Headers> out_trailers;
    bool response_submitted = false;
    std::optional<std::string> out_error;
    Waiter out_waiter;

    bool closed = false;
    asio::cancellation_signal cancel;
};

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
    friend struct Callbacks;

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
    bool in_callback_ = false;
    std::optional<std::string> error_;
};

class Worker : public std::enable_shared_from_this<Worker> {
public:
    Worker(asio::io_context& io, base::UniqueFd fd, int family, std::shared_ptr<const Shared> shared)
        : io_(io), socket_(io), family_(family), shared_(std::move(shared)) {
        boost::system::error_code ec;
        socket_.assign(family == AF_INET6 ? udp::v6() : udp::v4(), fd.release(), ec);
        socket_.non_blocking(true, ec);
    }

    asio::awaitable<base::Status> run();
    // Sends `length` bytes as datagrams of `segment` bytes (the last may be shorter; 0: one
    // datagram), in one call while the kernel segments them.
    void send(const Address& local, const Address& remote, const std::uint8_t* data, std::size_t length,
              std::size_t segment = 0);
    // Where a connection's write assembles its datagrams: a connection writes within one turn,
    // so the worker's connections share it.
    std::uint8_t* batch_buffer() { return batch_.data(); }
    void add_cid(const CidKey& key, const std::shared_ptr<Connection>& conn) { cids_[key] = conn; }
    void remove_cid(const CidKey& key) { cids_.erase(key); }
    void forget(Connection* conn) {
        connections_.erase(conn);
        if (connections_.empty()) idle_.wake();
    }
    const std::shared_ptr<const Shared>& shared() const { return shared_; }

private:
    void on_packet(const Address& local, const Address& remote, const std::uint8_t* data, std::size_t length);
    // One sendmsg: 0, or its errno.
    int send_once(const Address& local, const Address& remote, const std::uint8_t* data, std::size_t length,
                  std::size_t segment);
    void accept(const Address& local, const Address& remote, const std::uint8_t* data, std::size_t length);
    void send_version_negotiation(const ngtcp2_version_cid& vc, const Address& local, const Address& remote);
    void send_retry(const ngtcp2_pkt_hd& hd, const Address& local, const Address& remote);
    void send_close(const ngtcp2_pkt_hd& hd, std::uint64_t code, const Address& local, const Address& remote);
    asio::awaitable<void> watch_shutdown(std::shared_ptr<Worker> self);

    asio::io_context& io_;
    udp::socket socket_;
    int family_;
    std::shared_ptr<const Shared> shared_;
    std::unordered_map<CidKey, std::shared_ptr<Connection>, CidHash> cids_;
    std::unordered_map<Connection*, std::shared_ptr<Connection>> connections_;
    bool accepting_ = true;
    bool stopped_ = false;
    bool segmentation_ = true;  // off once the kernel refused UDP_SEGMENT
    std::vector<std::uint8_t> batch_ = std::vector<std::uint8_t>(kMaxBatchBytes);
    Waiter idle_;

    friend class Connection;
};

// The request stream halves a request task holds.
class StreamIo final : public http::StreamSender, public http::StreamReceiver {
public:
    StreamIo(std::shared_ptr<Connection> c, std::shared_ptr<Stream> st) : c_(std::move(c)), st_(std::move(st)) {}

    asio::awaitable<base::Result<std::optional<std::string_view>>> receive_data() override {
        return c_->receive_data(*st_);
    }
    asio::awaitable<base::Result<std::optional<http::Headers>>> receive_trailers() override {
        return c_->receive_trailers(*st_);
    }
    void stop_sending(std::uint64_t code) override { c_->stop_sending(*st_, code); }
    asio::awaitable<base::Status> send_head(const http::Response& head) override { return c_->send_head(*st_, head); }
    asio::awaitable<base::Status> send_data(std::string_view bytes,
                                            std::optional<std::chrono::nanoseconds> wait_limit) override {
        return c_->send_data(*st_, bytes, wait_limit);
    }
    asio::awaitable<base::Status> send_trailers(const http::Headers& trailers) override {
        co_return c_->send_trailers(*st_, trailers);
    }
    asio::awaitable<base::Status> finish() override { co_return c_->finish(*st_); }
    void reset(std::uint64_t code) override { c_->reset(*st_, code); }

private:
    std::shared_ptr<Connection> c_;
    std::shared_ptr<Stream> st_;
};

// A field list as the HTTP/3 layer takes it (it copies the names and values).
std::vector<nghttp3_nv> name_values(const std::vector<http::H2Field>& fields) {
    std::vector<nghttp3_nv> nv(fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
        nv[i].name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(fields[i].name.data()));
        nv[i].namelen = fields[i].name.size();
        nv[i].value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(fields[i].value.data()));
        nv[i].valuelen = fields[i].value.size();
        nv[i].flags = fields[i].sensitive ? NGHTTP3_NV_FLAG_NEVER_INDEX : NGHTTP3_NV_FLAG_NONE;
    }
    return nv;
}

bool is_client_bidi(std::int64_t id) { return (id & 0x3) == 0; }
bool is_client_uni(std::int64_t id) { return (id & 0x3) == 2; }

// ---------------------------------------------------------------------------------------------
// Callbacks of the QUIC and HTTP/3 layers.

struct Callbacks {
    static Connection& of(void* user) { return *static_cast<Connection*>(user); }

    static void rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) { random_bytes(dest, length); }

    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                     void* user) {
        Connection& c = of(user);
        random_bytes(cid->data, length);
        cid->datalen = length;
        const auto& secret = c.shared_->secret;
        if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        c.worker_->add_cid(cid_key(*cid), c.shared_from_this());
        return 0;
    }

    static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
        of(user).worker_->remove_cid(cid_key(*cid));
        return 0;
    }

    static int handshake_completed(ngtcp2_conn*, void* user) {
        Connection& c = of(user);
        c.handshake_done_ = true;
        return 0;
    }

    static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                const std::uint8_t* data, std::size_t length, void* user, void*) {
        Connection& c = of(user);
        if (c.h3_ == nullptr && !c.setup_http3()) return NGTCP2_ERR_CALLBACK_FAILURE;
        auto st = c.find(stream_id);
        if (st && st->malformed) {
            ngtcp2_conn_extend_max_stream_offset(c.conn_, stream_id, length);
            ngtcp2_conn_extend_max_offset(c.conn_, length);
            return 0;
        }
        const auto consumed =
            nghttp3_conn_read_stream(c.h3_, stream_id, data, length, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
        if ((consumed == NGHTTP3_ERR_MALFORMED_HTTP_MESSAGING || consumed == NGHTTP3_ERR_MALFORMED_HTTP_HEADER) && st) {
            // A malformed request is an error of its stream alone (RFC 9114 section 4.1.2).
            st->malformed = true;
            if (!st->in_end) st->in_error = "malformed HTTP/3 request";
            st->in_waiter.wake();
            st->head_waiter.wake();
            ngtcp2_conn_shutdown_stream(c.conn_, stream_id, kH3MessageError);
            ngtcp2_conn_extend_max_stream_offset(c.conn_, stream_id, length);
            ngtcp2_conn_extend_max_offset(c.conn_, length);
            return 0;
        }
        if (consumed < 0) {
            c.error_ = fmt::format("HTTP/3 stream error: {}", nghttp3_strerror(static_cast<int>(consumed)));
            ngtcp2_connection_close_error_set_application_error(
                &c.ccerr_, nghttp3_err_infer_quic_app_error_code(static_cast<int>(consumed)), nullptr, 0);
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        ngtcp2_conn_extend_max_stream_offset(c.conn_, stream_id, static_cast<std::uint64_t>(consumed));
        ngtcp2_conn_extend_max_offset(c.conn_, static_cast<std::uint64_t>(consumed));
        return 0;
    }

    static int stream_open(ngtcp2_conn*, std::int64_t stream_id, void* user) {
        Connection& c = of(user);
        if (!is_client_bidi(stream_id)) return 0;
        auto st = std::make_shared<Stream>(stream_id);
        st->builder.set_limit(kFieldSectionLimit);
        c.streams_.emplace(stream_id, st);
        c.update_keep_alive();
        if (c.final_goaway_ || c.tasks_ >= c.shared_->settings.max_concurrent_bidistream) {
            st->closed = true;
            ngtcp2_conn_shutdown_stream(c.conn_, stream_id, kH3RequestRejected);
            return 0;
        }
        c.spawn_request(st);
        return 0;
    }

    static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t length,
                                        void* user, void*) {
        Connection& c = of(user);
        if (c.h3_ == nullptr) return 0;
        if (int rv = nghttp3_conn_add_ack_offset(c.h3_, stream_id, length); rv != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
        return 0;
    }

    static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t code, void* user,
                            void*) {
        Connection& c = of(user);
        if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = kH3NoError;
        if (c.h3_ != nullptr) {
            const int rv = nghttp3_conn_close_stream(c.h3_, stream_id, code);
            if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
                ngtcp2_connection_close_error_set_application_error(
                    &c.ccerr_, nghttp3_err_infer_quic_app_error_code(rv), nullptr, 0);
                return NGTCP2_ERR_CALLBACK_FAILURE;
            }
        }
        if (auto st = c.find(stream_id)) {
            st->closed = true;
            if (!st->in_end && !st->in_error) st->in_error = "HTTP/3 stream closed";
            if (!st->out_error && !st->out_eof) st->out_error = "HTTP/3 stream closed";
            st->in_waiter.wake();
            st->out_waiter.wake();
            st->head_waiter.wake();
            c.release_room(st->unacked);
            st->unacked = 0;
            c.streams_.erase(stream_id);
            c.update_keep_alive();
            if (c.streams_.empty() && c.final_goaway_) {
                asio::post(c.ex_, [self = c.shared_from_this()] { self->maybe_finish_drain(); });
            }
        }
        if (is_client_bidi(stream_id)) ngtcp2_conn_extend_max_streams_bidi(c.conn_, 1);
        if (is_client_uni(stream_id)) ngtcp2_conn_extend_max_streams_uni(c.conn_, 1);
        return 0;
    }

    // The stream's request side ends early (reset by the client, or no longer read here): the
    // HTTP/3 layer reads no more of it.
    static int read_side_gone(Connection& c, std::int64_t stream_id) {
        if (c.h3_ != nullptr && nghttp3_conn_shutdown_stream_read(c.h3_, stream_id) != 0) {
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        return 0;
    }

    static int stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t, void* user, void*) {
        Connection& c = of(user);
        if (auto st = c.find(stream_id)) {
            if (!st->in_end) st->in_error = "HTTP/3 stream was reset by the client";
            st->in_waiter.wake();
            st->head_waiter.wake();
        }
        return read_side_gone(c, stream_id);
    }

    // This side stopped reading the stream (the client's STOP_SENDING is answered by the QUIC
    // layer itself: it resets the sending side, and writes to the stream end).
    static int stream_stop_sending(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user, void*) {
        return read_side_gone(of(user), stream_id);
    }

    static int extend_max_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* user, void*) {
        Connection& c = of(user);
        if (c.h3_ != nullptr && nghttp3_conn_unblock_stream(c.h3_, stream_id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
        return 0;
    }

    // HTTP/3 layer.

    static int h3_acked_stream_data(nghttp3_conn*, std::int64_t stream_id, std::uint64_t length, void* user, void*) {
        Connection& c = of(user);
        auto st = c.find(stream_id);
        if (!st) return 0;
        st->unacked -= std::min(st->unacked, length);
        c.release_room(length);
        std::uint64_t n = length;
        while (n > 0 && !st->out.empty() && st->handed > 0) {
            const std::size_t left = st->out.front().size() - st->front_acked;
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, left));
            st->front_acked += take;
            n -= take;
            if (st->front_acked == st->out.front().size()) {
                st->out.pop_front();
                --st->handed;
                st->front_acked = 0;
            }
        }
        st->out_waiter.wake();
        return 0;
    }

    static int h3_recv_data(nghttp3_conn*, std::int64_t stream_id, const std::uint8_t* data, std::size_t length,
                            void* user, void*) {
        Connection& c = of(user);
        auto st = c.find(stream_id);
        if (!st || st->reading_stopped || st->closed) {
            ngtcp2_conn_extend_max_stream_offset(c.conn_, stream_id, length);
            ngtcp2_conn_extend_max_offset(c.conn_, length);
            return 0;
        }
        st->in.emplace_back(reinterpret_cast<const char*>(data), length);
        st->in_waiter.wake();
        return 0;
    }

    static int h3_deferred_consume(nghttp3_conn*, std::int64_t stream_id, std::size_t consumed, void* user, void*) {
        Connection& c = of(user);
        ngtcp2_conn_extend_max_stream_offset(c.conn_, stream_id, consumed);
        ngtcp2_conn_extend_max_offset(c.conn_, consumed);
        return 0;
    }

    static int h3_begin_headers(nghttp3_conn*, std::int64_t stream_id, void* user, void*) {
        if (auto st = of(user).find(stream_id)) {
            st->builder.clear();
            st->in_head_fields = true;
        }
        return 0;
    }

    static int h3_begin_trailers(nghttp3_conn*, std::int64_t stream_id, void* user, void*) {
        if (auto st = of(user).find(stream_id)) {
            st->builder.clear();
            st->in_head_fields = false;
        }
        return 0;
    }

    static int h3_recv_header(nghttp3_conn*, std::int64_t stream_id, std::int32_t, nghttp3_rcbuf* name,
                              nghttp3_rcbuf* value, std::uint8_t flags, void* user, void*) {
        auto st = of(user).find(stream_id);
        if (!st) return 0;
        const auto n = nghttp3_rcbuf_get_buf(name);
        const auto v = nghttp3_rcbuf_get_buf(value);
        st->builder.add(std::string_view(reinterpret_cast<const char*>(n.base), n.len),
                        std::string_view(reinterpret_cast<const char*>(v.base), v.len),
                        (flags & NGHTTP3_NV_FLAG_NEVER_INDEX) != 0);
        return 0;
    }

    static int h3_end_headers(nghttp3_conn*, std::int64_t stream_id, int fin, void* user, void*) {
        Connection& c = of(user);
        auto st = c.find(stream_id);
        if (!st || st->head_ready || st->head_failed) return 0;
        if (st->builder.too_large()) {
            st->builder.clear();
            st->head_failed = true;
            st->head_waiter.wake();
            // Answered here: 431 without a body, and the rest of the request is not wanted.
            std::array<nghttp3_nv, 1> nv{};
            static const char kStatus[] = ":status";
            static const char k431[] = "431";
            nv[0].name = reinterpret_cast<std::uint8_t*>(const_cast<char*>(kStatus));
            nv[0].namelen = sizeof(kStatus) - 1;
            nv[0].value = reinterpret_cast<std::uint8_t*>(const_cast<char*>(k431));
            nv[0].valuelen = sizeof(k431) - 1;
            st->response_submitted = true;
            nghttp3_conn_submit_response(c.h3_, stream_id, nv.data(), nv.size(), nullptr);
            if (!fin) {
                st->reading_stopped = true;
                ngtcp2_conn_shutdown_stream_read(c.conn_, stream_id, kH3NoError);
            }
            return 0;
        }
        if (!st->builder.finish(st->request)) {
            st->builder.clear();
            st->head_failed = true;
            st->head_waiter.wake();
            ngtcp2_conn_shutdown_stream(c.conn_, stream_id, kH3MessageError);
            return 0;
        }
        st->builder.clear();
        st->request.version = http::kHttp3;
        st->head_ready = true;
        if (fin) st->in_end = true;
        st->head_waiter.wake();
        return 0;
    }

    static int h3_end_trailers(nghttp3_conn*, std::int64_t stream_id, int, void* user, void*) {
        Connection& c = of(user);
        auto st = c.find(stream_id);
        if (!st) return 0;
        auto trailers = st->builder.finish_trailers();
        st->builder.clear();
        if (!trailers || st->builder.too_large()) {
            st->in_error = "malformed HTTP/3 trailer section";
            st->in_waiter.wake();
            ngtcp2_conn_shutdown_stream(c.conn_, stream_id, kH3MessageError);
            return 0;
        }
        st->in_trailers = std::move(*trailers);
        return 0;
    }

    static int h3_end_stream(nghttp3_conn*, std::int64_t stream_id, void* user, void*) {
        if (auto st = of(user).find(stream_id)) {
            st->in_end = true;
            st->in_waiter.wake();
        }
        return 0;
    }

    static int h3_stop_sending(nghttp3_conn*, std::int64_t stream_id, std::uint64_t code, void* user, void*) {
        Connection& c = of(user);
        if (ngtcp2_conn_shutdown_stream_read(c.conn_, stream_id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
        return 0;
    }

    static int h3_reset_stream(nghttp3_conn*, std::int64_t stream_id, std::uint64_t code, void* user, void*) {
        Connection& c = of(user);
        if (ngtcp2_conn_shutdown_stream_write(c.conn_, stream_id, code) != 0) return NGHTTP3_ERR_CALLBACK_FAILURE;
        return 0;
    }

    static int h3_shutdown(nghttp3_conn*, std::int64_t, void* user) {
        // The client sent GOAWAY: the connection ends once the requests it has sent are done.
        Connection& c = of(user);
        if (!c.peer_goaway_) {
            c.peer_goaway_ = true;
            asio::post(c.ex_, [self = c.shared_from_this()] { self->answer_peer_goaway(); });
        }
        return 0;
    }

    static nghttp3_ssize read_data(nghttp3_conn* h3, std::int64_t stream_id, nghttp3_vec* vec, std::size_t count,
                                   std::uint32_t* pflags, void* user, void*) {
        Connection& c = of(user);
        auto st = c.find(stream_id);
        if (!st) return NGHTTP3_ERR_CALLBACK_FAILURE;
        std::size_t n = 0;
        while (n < count && st->handed < st->out.size()) {
            std::string& chunk = st->out[st->handed];
            vec[n].base = reinterpret_cast<std::uint8_t*>(chunk.data());
            vec[n].len = chunk.size();
            st->unsent -= std::min(st->unsent, chunk.size());
            st->unacked += chunk.size();
            c.unacked_ += chunk.size();
            ++st->handed;
            ++n;
        }
        if (n > 0) st->out_waiter.wake();
        if (st->handed == st->out.size() && st->out_eof) {
            *pflags |= NGHTTP3_DATA_FLAG_EOF;
            if (st->out_trailers) {
                std::vector<http::H2Field> fields;
                http::h2_trailer_fields(*st->out_trailers, fields);
                if (!fields.empty()) {
                    const std::vector<nghttp3_nv> nv = name_values(fields);
                    if (nghttp3_conn_submit_trailers(h3, stream_id, nv.data(), nv.size()) != 0) {
                        return NGHTTP3_ERR_CALLBACK_FAILURE;
                    }
                    *pflags |= NGHTTP3_DATA_FLAG_NO_END_STREAM;
                }
                st->out_trailers.reset();
            }
            return static_cast<nghttp3_ssize>(n);
        }
        if (n == 0) return NGHTTP3_ERR_WOULDBLOCK;
        return static_cast<nghttp3_ssize>(n);
    }
};

ngtcp2_callbacks quic_callbacks() {
    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = Callbacks::rand;
    cb.get_new_connection_id = Callbacks::get_new_connection_id;
    cb.remove_connection_id = Callbacks::remove_connection_id;
    cb.handshake_completed = Callbacks::handshake_completed;
    cb.recv_stream_data = Callbacks::recv_stream_data;
    cb.stream_open = Callbacks::stream_open;
    cb.acked_stream_data_offset = Callbacks::acked_stream_data_offset;
    cb.stream_close = Callbacks::stream_close;
    cb.stream_reset = Callbacks::stream_reset;
    cb.stream_stop_sending = Callbacks::stream_stop_sending;
    cb.extend_max_stream_data = Callbacks::extend_max_stream_data;
    return cb;
}

nghttp3_callbacks http3_callbacks() {
    nghttp3_callbacks cb{};
    cb.acked_stream_data = Callbacks::h3_acked_stream_data;
    cb.recv_data = Callbacks::h3_recv_data;
    cb.deferred_consume = Callbacks::h3_deferred_consume;
    cb.begin_headers = Callbacks::h3_begin_headers;
    cb.recv_header = Callbacks::h3_recv_header;
    cb.end_headers = Callbacks::h3_end_headers;
    cb.begin_trailers = Callbacks::h3_begin_trailers;
    cb.recv_trailer = Callbacks::h3_recv_header;
    cb.end_trailers = Callbacks::h3_end_trailers;
    cb.stop_sending = Callbacks::h3_stop_sending;
    cb.end_stream = Callbacks::h3_end_stream;
    cb.reset_stream = Callbacks::h3_reset_stream;
    cb.shutdown = Callbacks::h3_shutdown;
    return cb;
}

// ---------------------------------------------------------------------------------------------
// Connection.

void* connection_of(void* user) { return static_cast<Connection*>(user)->native(); }

Connection::~Connection() {
    if (h3_ != nullptr) nghttp3_conn_del(h3_);
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

base::Status Connection::start(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* original_dcid, const Address& local,
                               const Address& remote, std::shared_ptr<const tls::QuicCrypto> crypto) {
    local_ = local;
    remote_ = remote;
    local_address_ = to_socket_address(local);
    peer_address_ = to_socket_address(remote);
    ngtcp2_connection_close_error_default(&ccerr_);

    ngtcp2_path path{};
    path.local.addr = const_cast<sockaddr*>(local_.sa());
    path.local.addrlen = local_.length;
    path.remote.addr = const_cast<sockaddr*>(remote_.sa());
    path.remote.addrlen = remote_.length;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = timestamp();
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    settings.handshake_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(kHandshakeTimeout).count();
    settings.max_tx_udp_payload_size = kMaxUdpPayload;
    settings.max_window = shared_->transport.connection_receive_window;
    settings.max_stream_window = shared_->transport.stream_receive_window;
    settings.token = hd.token;

    const Transport& t = shared_->transport;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = t.stream_receive_window;
    params.initial_max_stream_data_bidi_remote = t.stream_receive_window;
    params.initial_max_stream_data_uni = t.stream_receive_window;
    params.initial_max_data = t.connection_receive_window;
    params.initial_max_streams_bidi = t.max_streams_bidi;
    params.initial_max_streams_uni = t.max_streams_uni;
    params.max_idle_timeout = t.idle_timeout_ms ? *t.idle_timeout_ms * NGTCP2_MILLISECONDS : 0;
    params.max_datagram_frame_size = t.datagram_receive_buffer;
    params.disable_active_migration = 1;
    if (original_dcid != nullptr) {
        params.original_dcid = *original_dcid;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
    } else {
        params.original_dcid = hd.dcid;
    }

    ngtcp2_cid scid;
    scid.datalen = kCidLength;
    random_bytes(scid.data, scid.datalen);
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, shared_->secret.data(),
                                                     shared_->secret.size(), &scid) != 0) {
        return base::fail("cannot make a stateless reset token");
    }
    params.stateless_reset_token_present = 1;

    const ngtcp2_callbacks callbacks = quic_callbacks();
    if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params,
                                        nullptr, this);
        rv != 0) {
        conn_ = nullptr;
        return base::fail("cannot create a QUIC connection: {}", ngtcp2_strerror(rv));
    }
    auto session = crypto->server_session(&connection_of, this);
    if (!session) return std::unexpected(std::move(session.error()));
    tls_ = std::move(*session);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_->native());

    worker_->add_cid(cid_key(scid), shared_from_this());
    client_dcid_ = cid_key(hd.dcid);
    worker_->add_cid(client_dcid_, shared_from_this());
    client_dcid_registered_ = true;
    worker_->connections_[this] = shared_from_this();
    return {};
}

void Connection::on_read(const Address& local, const Address& remote, const std::uint8_t* data, std::size_t length) {
    if (finished_) return;
    ngtcp2_path path{};
    path.local.addr = const_cast<sockaddr*>(local.sa());
    path.local.addrlen = local.length;
    path.remote.addr = const_cast<sockaddr*>(remote.sa());
    path.remote.addrlen = remote.length;
    ngtcp2_pkt_info pi{};
    auto self = shared_from_this();
    const bool was_done = handshake_done_;
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, length, timestamp());
    if (rv != 0) {
        fail_read(rv);
        return;
    }
    if (handshake_done_ && !was_done) {
        established();
        if (finished_) return;
    }
    write_soon();
}

void Connection::fail_read(int rv) {
    switch (rv) {
        case NGTCP2_ERR_DRAINING:
            if (!error_) error_ = "HTTP/3 connection closed by the client";
            end(!handshake_done_);
            return;
        case NGTCP2_ERR_RETRY:
        case NGTCP2_ERR_DROP_CONN: end(!handshake_done_); return;
        case NGTCP2_ERR_CRYPTO:
            if (ccerr_.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && ccerr_.error_code == 0) {
                ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr_, ngtcp2_conn_get_tls_alert(conn_),
                                                                            nullptr, 0);
            }
            break;
        default:
            if (ccerr_.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && ccerr_.error_code == 0) {
                ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr_, rv, nullptr, 0);
            }
            break;
    }
    if (!error_) error_ = fmt::format("QUIC connection error: {}", ngtcp2_strerror(rv));
    send_connection_close();
    end(!handshake_done_);
}

void Connection::send_connection_close() {
    if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
    std::array<std::uint8_t, kMaxPacket> buffer;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buffer.data(), buffer.size(), &ccerr_, timestamp());
    if (n > 0) send_packet(buffer.data(), static_cast<std::size_t>(n));
}

void Connection::close_now(std::uint64_t app_code, std::string_view reason) {
    if (finished_) return;
    if (conn_ == nullptr) {
        end(false);
        return;
    }
    ngtcp2_connection_close_error_set_application_error(
        &ccerr_, app_code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    send_connection_close();
    end(false);
}

void Connection::established() {
    if (client_dcid_registered_) {
        worker_->remove_cid(client_dcid_);
        client_dcid_registered_ = false;
    }
    // The local IP is where the packets arrived; without it, the binding's own IP.
    if (local_address_.ip.is_unspecified()) {
        if (shared_->address.ip.is_unspecified()) {
            close_now(kH3InternalError, "local destination unavailable");
            return;
        }
        local_address_.ip = shared_->address.ip;
    }
    local_address_.port = shared_->address.port;
    auto& m = *shared_->services.metrics;
    m.connections.fetch_add(1, std::memory_order_relaxed);
    m.active_connections.fetch_add(1, std::memory_order_relaxed);
    m.http3_connections.fetch_add(1, std::memory_order_relaxed);
    m.http3_active_connections.fetch_add(1, std::memory_order_relaxed);
    m.tls_connections.fetch_add(1, std::memory_order_relaxed);
    counted_ = true;
    if (h3_ == nullptr && !setup_http3()) {
        close_now(kH3InternalError, "");
        return;
    }
    if (draining_ || shared_->services.shutdown.is_cancelled()) begin_drain();
}

bool Connection::setup_http3() {
    if (h3_ != nullptr) return true;
    nghttp3_settings settings;
    nghttp3_settings_default(&settings);
    settings.max_field_section_size = kFieldSectionLimit;
    settings.qpack_max_dtable_capacity = 0;
    settings.qpack_blocked_streams = 0;
    bool connect_protocol = false;
    if (auto snapshot = shared_->services.snapshots->current()) {
        net::SocketAddress local = local_address_;
        local.port = shared_->address.port;
        connect_protocol = snapshot->websocket_rfc9220_on(local);
    }
    settings.enable_connect_protocol = connect_protocol ? 1 : 0;
    const nghttp3_callbacks callbacks = http3_callbacks();
    if (nghttp3_conn_server_new(&h3_, &callbacks, &settings, nghttp3_mem_default(), this) != 0) {
        h3_ = nullptr;
        return false;
    }
    nghttp3_conn_set_max_client_streams_bidi(h3_, shared_->transport.max_streams_bidi);
    std::int64_t control = -1;
    std::int64_t encoder = -1;
    std::int64_t decoder = -1;
    if (ngtcp2_conn_open_uni_stream(conn_, &control, nullptr) != 0 ||
        nghttp3_conn_bind_control_stream(h3_, control) != 0 ||
        ngtcp2_conn_open_uni_stream(conn_, &encoder, nullptr) != 0 ||
        ngtcp2_conn_open_uni_stream(conn_, &decoder, nullptr) != 0 ||
        nghttp3_conn_bind_qpack_streams(h3_, encoder, decoder) != 0) {
        error_ = "HTTP/3 set-up failed";
        return false;
    }
    return true;
}

void Connection::update_keep_alive() {
    const bool wanted = !streams_.empty();
    if (wanted == keep_alive_ || conn_ == nullptr) return;
    keep_alive_ = wanted;
    ngtcp2_duration interval = 0;
    if (wanted) {
        // The effective idle timeout is the smaller of the two sides' non-zero values.
        const auto& t = shared_->transport;
        ngtcp2_duration idle = t.idle_timeout_ms ? *t.idle_timeout_ms * NGTCP2_MILLISECONDS : 0;
        if (const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_);
            peer != nullptr && peer->max_idle_timeout != 0) {
            idle = idle == 0 ? peer->max_idle_timeout : std::min(idle, peer->max_idle_timeout);
        }
        interval = idle / 2;
    }
    ngtcp2_conn_set_keep_alive_timeout(conn_, interval);
}

void Connection::send_packet(const std::uint8_t* data, std::size_t length) {
    worker_->send(local_, remote_, data, length);
}

void Connection::write_soon() {
    if (write_posted_ || finished_) return;
    write_posted_ = true;
    asio::post(ex_, [self = shared_from_this()] {
        self->write_posted_ = false;
        self->write();
    });
}

void Connection::write() {
    if (finished_) return;
    // Each packet gets room for the largest datagram (a path MTU probe is one); the others stay
    // within what the path has been found to carry, and only those share a sendmsg.
    const std::size_t room = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), kMaxPacket);
    const std::size_t path_size = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), room);
    const std::size_t per_batch = std::min(kMaxSegments, kMaxBatchBytes / room);
    std::uint8_t* const batch = worker_->batch_buffer();
    std::size_t used = 0;
    std::size_t segment = 0;
    std::size_t batched = 0;
    const auto flush = [&] {
        if (used > 0) worker_->send(local_, remote_, batch, used, segment);
        used = 0;
        segment = 0;
        batched = 0;
    };
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    std::size_t packets = 0;
    for (;;) {
        std::int64_t stream_id = -1;
        int fin = 0;
        std::array<nghttp3_vec, 16> vec{};
        nghttp3_ssize count = 0;
        if (h3_ != nullptr && ngtcp2_conn_get_max_data_left(conn_) > 0) {
            count = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, vec.data(), vec.size());
            if (count < 0) {
                error_ = fmt::format("HTTP/3 layer failed: {}", nghttp3_strerror(static_cast<int>(count)));
                flush();
                close_now(nghttp3_err_infer_quic_app_error_code(static_cast<int>(count)), "");
                return;
            }
        }
        ngtcp2_ssize accepted = -1;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        ngtcp2_pkt_info pi{};
        std::uint8_t* const at = batch + used;
        const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, at, room, &accepted, flags, stream_id,
                                                 reinterpret_cast<const ngtcp2_vec*>(vec.data()),
                                                 static_cast<std::size_t>(count), timestamp());
        if (n < 0) {
            switch (n) {
                case NGTCP2_ERR_STREAM_DATA_BLOCKED: nghttp3_conn_block_stream(h3_, stream_id); continue;
                case NGTCP2_ERR_STREAM_SHUT_WR: nghttp3_conn_shutdown_stream_write(h3_, stream_id); continue;
                case NGTCP2_ERR_WRITE_MORE:
                    if (nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<std::size_t>(accepted)) != 0) {
                        flush();
                        close_now(kH3InternalError, "");
                        return;
                    }
                    continue;
                default:
                    flush();
                    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr_, static_cast<int>(n), nullptr, 0);
                    fail_read(static_cast<int>(n));
                    return;
            }
        }
        if (accepted >= 0) {
            if (nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<std::size_t>(accepted)) != 0) {
                flush();
                close_now(kH3InternalError, "");
                return;
            }
        }
        if (n == 0) break;
        const auto size = static_cast<std::size_t>(n);
        ++packets;
        if (size > path_size) {
            // A probe goes alone: segments larger than the path takes would fail the whole call.
            worker_->send(local_, remote_, at, size);
        } else if (batched > 0 && size > segment) {
            // Longer than the batch's segments: the batch goes, this one starts the next.
            worker_->send(local_, remote_, batch, used, segment);
            std::memmove(batch, at, size);
            used = size;
            segment = size;
            batched = 1;
        } else {
            if (batched == 0) segment = size;
            used += size;
            ++batched;
            if (size < segment || batched == per_batch) flush();
        }
        if (packets >= kPacketsPerWrite) {
            write_soon();
            break;
        }
    }
    flush();
    ngtcp2_conn_update_pkt_tx_time(conn_, timestamp());
    arm_timer();
}

void Connection::arm_timer() {
    if (finished_) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    // Every packet moves the expiry, mostly later: a wait already set for no later than it stays
    // (it wakes early, finds nothing due and sets the next), so the timer is not reset per packet.
    if (timer_armed_ && timer_expiry_ <= expiry) return;
    if (expiry == std::numeric_limits<ngtcp2_tstamp>::max()) {
        // Nothing is due (no idle timeout on either side, nothing in flight): no wake-up.
        if (timer_armed_) timer_.cancel();
        timer_armed_ = false;
        return;
    }
    const ngtcp2_tstamp now = timestamp();
    const auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
    timer_armed_ = true;
    timer_expiry_ = expiry;
    timer_.expires_after(wait);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) {
            self->timer_armed_ = false;
            self->on_timer();
        }
    });
}

void Connection::on_timer() {
    if (finished_) return;
    const int rv = ngtcp2_conn_handle_expiry(conn_, timestamp());
    if (rv != 0) {
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            error_ = "HTTP/3 connection idle timeout";
            end(!handshake_done_);
            return;
        }
        if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) error_ = "QUIC handshake timed out";
        fail_read(rv);
        return;
    }
    if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) {
        end(!handshake_done_);
        return;
    }
    write();
}

void Connection::end(bool handshake_failed) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    auto self = shared_from_this();
    auto& m = *shared_->services.metrics;
    if (counted_) {
        m.http3_active_connections.fetch_sub(1, std::memory_order_relaxed);
        m.active_connections.fetch_sub(1, std::memory_order_relaxed);
        if (error_ && !draining_ && log()->should_log(spdlog::level::debug)) {
            log()->debug("HTTP/3 connection ended error={}", *error_);
        }
    } else if (handshake_failed && !shared_->services.shutdown.is_cancelled()) {
        m.tls_handshake_errors.fetch_add(1, std::memory_order_relaxed);
    }
    for (auto& [id, st] : streams_) {
        st->closed = true;
        if (!st->in_end && !st->in_error) st->in_error = "HTTP/3 connection closed";
        if (!st->out_error) st->out_error = "HTTP/3 connection closed";
        st->in_waiter.wake();
        st->out_waiter.wake();
        st->head_waiter.wake();
        st->cancel.emit(asio::cancellation_type::terminal);
    }
    streams_.clear();
    // Every CID the connection ever issued leaves the table before the connection goes.
    if (conn_ != nullptr) {
        std::vector<ngtcp2_cid> scids(ngtcp2_conn_get_num_scid(conn_));
        ngtcp2_conn_get_scid(conn_, scids.data());
        for (const auto& cid : scids) worker_->remove_cid(cid_key(cid));
    }
    if (client_dcid_registered_) worker_->remove_cid(client_dcid_);
    client_dcid_registered_ = false;
    permit_ = base::Semaphore::Permit();
    asio::post(ex_, [self, worker = worker_] { worker->forget(self.get()); });
}

void Connection::begin_drain() {
    if (finished_) return;
    draining_ = true;
    if (!handshake_done_) {
        close_now(kH3NoError, "shutdown");
        return;
    }
    if (h3_ != nullptr && !shutdown_sent_) {
        shutdown_sent_ = true;
        nghttp3_conn_submit_shutdown_notice(h3_);
        write();
        // The final GOAWAY a PTO later, so requests already on the way are still taken.
        auto timer = std::make_shared<asio::steady_timer>(ex_, std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_)));
        timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code&) {
            if (self->finished_ || self->h3_ == nullptr) return;
            nghttp3_conn_shutdown(self->h3_);
            self->final_goaway_ = true;
            self->write();
            self->maybe_finish_drain();
        });
        return;
    }
    maybe_finish_drain();
}

void Connection::answer_peer_goaway() {
    if (finished_ || h3_ == nullptr) return;
    if (!shutdown_sent_) {
        shutdown_sent_ = true;
        nghttp3_conn_shutdown(h3_);
        final_goaway_ = true;
        write();
    }
    maybe_finish_drain();
}

void Connection::maybe_finish_drain() {
    if (finished_ || !final_goaway_ || tasks_ > 0 || !streams_.empty()) return;
    if (draining_) {
        close_now(kH3NoError, "shutdown");
    } else if (peer_goaway_) {
        close_now(kH3NoError, "");
    }
}

void Connection::credit(Stream& st, std::size_t n) {
    if (finished_ || n == 0 || st.closed) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, st.id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
    write_soon();
}

void Connection::spawn_request(const std::shared_ptr<Stream>& st) {
    ++tasks_;
    // The task starts once the packet that opened the stream has been read, usually with the
    // whole head, rather than inside the QUIC layer's callback.
    asio::post(ex_, [self = shared_from_this(), st] {
        asio::co_spawn(self->ex_, request_task(self, st),
                       asio::bind_cancellation_slot(st->cancel.slot(), [self, st](std::exception_ptr) {
                           asio::post(self->ex_, [self, st] { self->task_done(); });
                       }));
    });
}

void Connection::task_done() {
    if (tasks_ > 0) --tasks_;
    maybe_finish_drain();
}

asio::awaitable<void> Connection::request_task(std::shared_ptr<Connection> self, std::shared_ptr<Stream> st) {
    const auto& services = self->shared_->services;
    // Usually the head came in the packet that opened the stream, and nothing waits here.
    const auto deadline = base::deadline_after(services.head_timeout);
    bool timed_out = false;
    while (!st->head_ready && !st->head_failed && !st->closed && !st->in_error) {
        const bool woken = co_await st->head_waiter.wait_until(deadline);
        const bool stop = co_await stop_requested();
        if (stop) co_return;
        if (!woken) {
            timed_out = true;
            break;
        }
    }
    if (!st->head_ready) {
        if (timed_out && !st->closed && !self->finished_) {
            ngtcp2_conn_shutdown_stream(self->conn_, st->id, kH3RequestCancelled);
            self->write_soon();
        }
        co_return;
    }
    auto io = std::make_shared<StreamIo>(self, st);
    RequestContext context{.router = services.router,
                           .peer = self->peer_address_,
                           .local = self->local_address_,
                           .shutdown = services.shutdown,
                           .send_timeout = services.send_timeout};
    http::Request request = std::move(st->request);
    co_await serve_request(std::move(request), io, io, std::move(context));
}

asio::awaitable<base::Result<std::optional<std::string_view>>> Connection::receive_data(Stream& st) {
    auto self = shared_from_this();
    for (;;) {
        if (!st.in.empty()) {
            st.current = std::move(st.in.front());
            st.in.pop_front();
            credit(st, st.current.size());
            co_return std::optional<std::string_view>(st.current);
        }
        if (st.in_error) co_return base::fail("{}", *st.in_error);
        if (st.in_end) co_return std::optional<std::string_view>();
        if (finished_ || st.closed) co_return base::fail("HTTP/3 connection closed");
        const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none)
            co_return base::fail("HTTP/3 request body read cancelled");
        co_await st.in_waiter.wait();
    }
}

asio::awaitable<base::Result<std::optional<http::Headers>>> Connection::receive_trailers(Stream& st) {
    auto self = shared_from_this();
    for (;;) {
        if (st.in_error) co_return base::fail("{}", *st.in_error);
        if (st.in_end) {
            if (!st.in_trailers) co_return std::optional<http::Headers>();
            http::Headers out = std::move(*st.in_trailers);
            st.in_trailers.reset();
            co_return std::optional<http::Headers>(std::move(out));
        }
        if (finished_ || st.closed) co_return base::fail("HTTP/3 connection closed");
        const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none)
            co_return base::fail("HTTP/3 request body read cancelled");
        co_await st.in_waiter.wait();
    }
}

void Connection::stop_sending(Stream& st, std::uint64_t code) {
    if (finished_ || st.reading_stopped) return;
    st.reading_stopped = true;
    std::size_t queued = 0;
    for (const auto& chunk : st.in) queued += chunk.size();
    st.in.clear();
    if (!st.in_end) ngtcp2_conn_shutdown_stream_read(conn_, st.id, code);
    credit(st, queued);
    write_soon();
}

asio::awaitable<base::Status> Connection::send_head(Stream& st, const http::Response& head) {
    if (finished_ || st.closed || h3_ == nullptr) co_return base::fail("HTTP/3 connection closed");
    if (st.out_error) co_return base::fail("{}", *st.out_error);
    if (st.response_submitted) co_return base::fail("HTTP/3 response already sent");
    std::string status_text;
    std::vector<http::H2Field> fields;
    http::h2_response_fields(head, server::http_date(), status_text, fields);
    const std::vector<nghttp3_nv> nv = name_values(fields);
    nghttp3_data_reader reader{&Callbacks::read_data};
    st.response_submitted = true;
    if (int rv = nghttp3_conn_submit_response(h3_, st.id, nv.data(), nv.size(), &reader); rv != 0) {
        co_return base::fail("HTTP/3 response head refused: {}", nghttp3_strerror(rv));
    }
    write_soon();
    co_return base::Status{};
}

asio::awaitable<base::Status> Connection::send_data(Stream& st, std::string_view bytes,
                                                    std::optional<std::chrono::nanoseconds> wait_limit) {
    auto self = shared_from_this();
    if (finished_ || st.closed) co_return base::fail("HTTP/3 connection closed");
    if (st.out_error) co_return base::fail("{}", *st.out_error);
    st.out.emplace_back(bytes);
    st.unsent += bytes.size();
    nghttp3_conn_resume_stream(h3_, st.id);
    write_soon();
    const auto deadline = wait_limit ? base::deadline_after(*wait_limit) : base::SteadyClock::time_point::max();
    while (st.unsent >= kStreamUnsentLimit || unacked_ >= shared_->transport.send_window) {
        const bool woken = co_await st.out_waiter.wait_until(deadline);
        if (finished_ || st.closed) co_return base::fail("HTTP/3 connection closed");
        if (st.out_error) co_return base::fail("{}", *st.out_error);
        const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) co_return base::fail("HTTP/3 send cancelled");
        if (!woken && (st.unsent >= kStreamUnsentLimit || unacked_ >= shared_->transport.send_window)) {
            co_return base::fail("HTTP/3 send timed out");
        }
    }
    co_return base::Status{};
}

base::Status Connection::send_trailers(Stream& st, const http::Headers& trailers) {
    if (finished_ || st.closed) return base::fail("HTTP/3 connection closed");
    if (st.out_error) return base::fail("{}", *st.out_error);
    st.out_trailers = trailers;
    return {};
}

base::Status Connection::finish(Stream& st) {
    if (finished_ || st.closed) return base::fail("HTTP/3 connection closed");
    if (st.out_error) return base::fail("{}", *st.out_error);
    st.out_eof = true;
    nghttp3_conn_resume_stream(h3_, st.id);
    write_soon();
    return {};
}

void Connection::reset(Stream& st, std::uint64_t code) {
    if (finished_ || st.closed) return;
    if (h3_ != nullptr) nghttp3_conn_shutdown_stream_write(h3_, st.id);
    ngtcp2_conn_shutdown_stream_write(conn_, st.id, code);
    write_soon();
}

// ---------------------------------------------------------------------------------------------
// Worker: one UDP socket and the connections whose packets arrive on it.

void set_v6(Address& out, const in6_addr& ip, std::uint16_t port) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = ip;
    std::memcpy(&out.storage, &sa, sizeof(sa));
    out.length = sizeof(sa);
}

// The local address a datagram arrived on (false: the message names none), and the size of
// each datagram in a coalesced train (0: one datagram).
bool read_local(msghdr& msg, int family, Address& local, std::uint16_t port, std::size_t& segment) {
    bool found = false;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
            if (size > 0) segment = static_cast<std::size_t>(size);
            continue;
        }
        if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(cm), sizeof(info));
            if (family == AF_INET6) {
                // An IPv4 packet on a dual-stack socket: its address as the socket sees it.
                in6_addr mapped{};
                mapped.s6_addr[10] = 0xff;
                mapped.s6_addr[11] = 0xff;
                std::memcpy(&mapped.s6_addr[12], &info.ipi_addr, 4);
                set_v6(local, mapped, port);
            } else {
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_port = htons(port);
                sa.sin_addr = info.ipi_addr;
                std::memcpy(&local.storage, &sa, sizeof(sa));
                local.length = sizeof(sa);
            }
            found = true;
            continue;
        }
        if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(cm), sizeof(info));
            set_v6(local, info.ipi6_addr, port);
            found = true;
        }
    }
    return found;
}

void Worker::send(const Address& local, const Address& remote, const std::uint8_t* data, std::size_t length,
                  std::size_t segment) {
    if (segment == 0 || segment >= length) {
        (void)send_once(local, remote, data, length, 0);
        return;
    }
    if (segmentation_) {
        const int error = send_once(local, remote, data, length, segment);
        if (error != EIO && error != EINVAL) return;
        // The kernel or the device does not segment UDP: datagrams go one by one from now on.
        segmentation_ = false;
        log()->debug("HTTP/3 sends without UDP segmentation offload error={}", std::strerror(error));
    }
    for (std::size_t at = 0; at < length; at += segment) {
        (void)send_once(local, remote, data + at, std::min(segment, length - at), 0);
    }
}

int Worker::send_once(const Address& local, const Address& remote, const std::uint8_t* data, std::size_t length,
                      std::size_t segment) {
    iovec iov{const_cast<std::uint8_t*>(data), length};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(remote.sa());
    msg.msg_namelen = remote.length;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t))>
        control{};
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    std::size_t used = 0;
    const auto add = [&](int level, int type, const void* value, std::size_t size) {
        cm->cmsg_level = level;
        cm->cmsg_type = type;
        cm->cmsg_len = CMSG_LEN(size);
        std::memcpy(CMSG_DATA(cm), value, size);
        used += CMSG_SPACE(size);
        cm = CMSG_NXTHDR(&msg, cm);
    };
    // A wildcard socket answers from the address the client wrote to.
    if (shared_->address.ip.is_unspecified() && local.length != 0) {
        if (local.sa()->sa_family == AF_INET) {
            in_pktinfo info{};
            info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(local.sa())->sin_addr;
            add(IPPROTO_IP, IP_PKTINFO, &info, sizeof(info));
        } else {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(local.sa());
            const auto& a = sa->sin6_addr.s6_addr;
            const bool mapped =
                std::all_of(a, a + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xff && a[11] == 0xff;
            if (mapped) {
                in_pktinfo info{};
                std::memcpy(&info.ipi_spec_dst, &a[12], 4);
                add(IPPROTO_IP, IP_PKTINFO, &info, sizeof(info));
            } else {
                in6_pktinfo info{};
                info.ipi6_addr = sa->sin6_addr;
                add(IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof(info));
            }
        }
    }
    if (segment != 0) {
        const auto size = static_cast<std::uint16_t>(segment);
        add(SOL_UDP, UDP_SEGMENT, &size, sizeof(size));
    }
    msg.msg_controllen = used;
    if (used == 0) msg.msg_control = nullptr;
    // A full socket buffer drops the packets: QUIC's recovery sends them again.
    if (::sendmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return errno;
    return 0;
}

asio::awaitable<base::Status> Worker::run() {
    auto self = shared_from_this();
    asio::co_spawn(co_await asio::this_coro::executor, watch_shutdown(self), asio::detached);
    // One recvmmsg fills up to kReceiveBatch slots; a slot holds one datagram, or a train of
    // equal datagrams the kernel coalesced (UDP_GRO). Pages of the slots are only touched as
    // traffic needs them.
    const auto buffers = std::make_unique_for_overwrite<std::uint8_t[]>(kReceiveBatch * kReceiveSlot);
    struct Slot {
        Address remote;
        iovec iov{};
        alignas(cmsghdr) std::array<std::uint8_t, 256> control{};
    };
    std::array<Slot, kReceiveBatch> slots;
    std::array<mmsghdr, kReceiveBatch> messages{};
    const std::uint16_t port = shared_->address.port;
    while (!stopped_) {
        auto [ec] = co_await socket_.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (stopped_) break;
        if (ec) {
            if (ec == asio::error::operation_aborted) break;
            co_return base::fail("HTTP/3 UDP receive failed: {}", ec.message());
        }
        for (std::size_t round = 0; round < kReceiveRounds && !stopped_; ++round) {
            for (std::size_t i = 0; i < kReceiveBatch; ++i) {
                Slot& slot = slots[i];
                slot.iov = iovec{buffers.get() + i * kReceiveSlot, kReceiveSlot};
                msghdr& msg = messages[i].msg_hdr;
                msg = msghdr{};
                msg.msg_name = &slot.remote.storage;
                msg.msg_namelen = sizeof(slot.remote.storage);
                msg.msg_iov = &slot.iov;
                msg.msg_iovlen = 1;
                msg.msg_control = slot.control.data();
                msg.msg_controllen = slot.control.size();
            }
            const int received =
                ::recvmmsg(socket_.native_handle(), messages.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
            if (received < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                // ICMP errors of earlier sends surface here; they end nothing.
                continue;
            }
            for (int i = 0; i < received && !stopped_; ++i) {
                msghdr& msg = messages[i].msg_hdr;
                if ((msg.msg_flags & MSG_TRUNC) != 0) continue;
                Address& remote = slots[i].remote;
                remote.length = msg.msg_namelen;
                Address local;
                std::size_t segment = 0;
                if (!read_local(msg, family_, local, port, segment)) {
                    // The bound address itself (a socket on one address).
                    udp::endpoint bound = socket_.local_endpoint(ec);
                    if (ec) continue;
                    std::memcpy(&local.storage, bound.data(), bound.size());
                    local.length = static_cast<socklen_t>(bound.size());
                }
                const std::uint8_t* data = buffers.get() + static_cast<std::size_t>(i) * kReceiveSlot;
                const std::size_t length = messages[i].msg_len;
                if (segment == 0 || segment >= length) {
                    on_packet(local, remote, data, length);
                    continue;
                }
                for (std::size_t at = 0; at < length && !stopped_; at += segment) {
                    on_packet(local, remote, data + at, std::min(segment, length - at));
                }
            }
            if (static_cast<std::size_t>(received) < kReceiveBatch) break;
        }
    }
    co_return base::Status{};
}

asio::awaitable<void> Worker::watch_shutdown(std::shared_ptr<Worker> self) {
    co_await shared_->services.shutdown.cancelled();
    accepting_ = false;
    // GOAWAY on every connection; each closes once its requests ended.
    std::vector<std::shared_ptr<Connection>> open;
    for (auto& [ptr, conn] : connections_) open.push_back(conn);
    for (auto& conn : open) conn->begin_drain();
    auto wait_idle = [](std::shared_ptr<Worker> w) -> asio::awaitable<void> {
        while (!w->connections_.empty()) {
            co_await w->idle_.wait();
            const bool stop = co_await stop_requested();
            if (stop) co_return;
        }
    };
    co_await base::run_until(base::Until::after(shared_->services.shutdown_timeout), wait_idle(self));
    open.clear();
    for (auto& [ptr, conn] : connections_) open.push_back(conn);
    for (auto& conn : open) conn->close_now(kH3NoError, "shutdown");
    open.clear();
    co_await base::run_until(base::Until::after(std::chrono::seconds(1)), wait_idle(self));
    stopped_ = true;
    boost::system::error_code ec;
    socket_.cancel(ec);
}

void Worker::on_packet(const Address& local, const Address& remote, const std::uint8_t* data, std::size_t length) {
    // The QUIC library asserts on an empty datagram: nothing to decode, dropped here.
    if (length == 0) return;
    ngtcp2_version_cid vc;
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, length, kCidLength);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        if (accepting_) send_version_negotiation(vc, local, remote);
        return;
    }
    if (rv != 0) return;
    if (auto found = cids_.find(cid_key(vc.dcid, vc.dcidlen)); found != cids_.end()) {
        auto conn = found->second;
        conn->on_read(local, remote, data, length);
        return;
    }
    // Short headers of unknown connections are dropped (no stateless reset).
    if ((data[0] & 0x80) == 0) return;
    if (!accepting_) return;
    accept(local, remote, data, length);
}

void Worker::accept(const Address& local, const Address& remote, const std::uint8_t* data, std::size_t length) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, length) != 0) return;
    if (hd.type != NGTCP2_PKT_INITIAL || length < kMinInitial) return;

    // Address validation: a client proves its address by echoing a Retry token.
    std::optional<ngtcp2_cid> original_dcid;
    if (hd.token.len == 0 || hd.token.base[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        send_retry(hd, local, remote);
        return;
    }
    ngtcp2_cid odcid;
    const auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(kRetryTokenLifetime).count();
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, shared_->secret.data(),
                                         shared_->secret.size(), hd.version, remote.sa(), remote.length, &hd.dcid,
                                         static_cast<ngtcp2_duration>(lifetime), timestamp()) != 0) {
        send_close(hd, NGTCP2_INVALID_TOKEN, local, remote);
        return;
    }
    original_dcid = odcid;

    auto permit = shared_->permits->try_acquire();
    if (!permit) {
        auto& m = *shared_->services.metrics;
        m.http3_rejected_connections.fetch_add(1, std::memory_order_relaxed);
        m.rejected_connections.fetch_add(1, std::memory_order_relaxed);
        send_close(hd, NGTCP2_CONNECTION_REFUSED, local, remote);
        return;
    }
    std::shared_ptr<const tls::QuicCrypto> crypto;
    if (auto snapshot = shared_->services.snapshots->current(); snapshot && snapshot->http3_tls) {
        crypto = std::static_pointer_cast<const tls::QuicCrypto>(snapshot->http3_tls);
    }
    if (!crypto) {
        send_close(hd, NGTCP2_CONNECTION_REFUSED, local, remote);
        return;
    }
    auto conn = std::make_shared<Connection>(shared_from_this(), shared_, std::move(*permit), socket_.get_executor());
    if (auto started = conn->start(hd, original_dcid ? &*original_dcid : nullptr, local, remote, std::move(crypto));
        !started) {
        if (log()->should_log(spdlog::level::debug)) {
            log()->debug("HTTP/3 connection not accepted error={}", started.error().joined());
        }
        conn->close_now(kH3InternalError, "");
        return;
    }
    conn->on_read(local, remote, data, length);
}

void Worker::send_version_negotiation(const ngtcp2_version_cid& vc, const Address& local, const Address& remote) {
    std::array<std::uint8_t, kMaxPacket> buffer;
    std::uint8_t unused = 0;
    random_bytes(&unused, 1);
    const std::array<std::uint32_t, 2> versions{NGTCP2_PROTO_VER_V1, 0x1a2a3a4au};
    const auto n = ngtcp2_pkt_write_version_negotiation(buffer.data(), buffer.size(), unused, vc.scid, vc.scidlen,
                                                        vc.dcid, vc.dcidlen, versions.data(), versions.size());
    if (n > 0) send(local, remote, buffer.data(), static_cast<std::size_t>(n));
}

void Worker::send_retry(const ngtcp2_pkt_hd& hd, const Address& local, const Address& remote) {
    ngtcp2_cid scid;
    scid.datalen = kCidLength;
    random_bytes(scid.data, scid.datalen);
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
    const auto token_length =
        ngtcp2_crypto_generate_retry_token(token.data(), shared_->secret.data(), shared_->secret.size(), hd.version,
                                           remote.sa(), remote.length, &scid, &hd.dcid, timestamp());
    if (token_length < 0) return;
    std::array<std::uint8_t, kMaxPacket> buffer;
    const auto n = ngtcp2_crypto_write_retry(buffer.data(), buffer.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                             token.data(), static_cast<std::size_t>(token_length));
    if (n > 0) send(local, remote, buffer.data(), static_cast<std::size_t>(n));
}

void Worker::send_close(const ngtcp2_pkt_hd& hd, std::uint64_t code, const Address& local, const Address& remote) {
    std::array<std::uint8_t, kMaxPacket> buffer;
    const auto n = ngtcp2_crypto_write_connection_close(buffer.data(), buffer.size(), hd.version, &hd.scid, &hd.dcid,
                                                        code, nullptr, 0);
    if (n > 0) send(local, remote, buffer.data(), static_cast<std::size_t>(n));
}

asio::awaitable<base::Status> run_worker(std::shared_ptr<Worker> worker) { co_return co_await worker->run(); }

// SO_REUSEPORT lets any socket of the same user join the group: a socket without it tries the
// address first, and fails while anything else is bound there.
base::Status probe_free(const udp::endpoint& at) {
    const base::UniqueFd fd(::socket(at.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return base::fail("{}", std::strerror(errno));
    if (at.protocol() == udp::v6()) {
        const int off = 0;
        (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    }
    if (::bind(fd.get(), at.data(), static_cast<socklen_t>(at.size())) != 0)
        return base::fail("{}", std::strerror(errno));
    return {};
}

base::Result<base::UniqueFd> open_socket(const udp::endpoint& at) {
    const int family = at.protocol().family();
    base::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return base::fail("{}", std::strerror(errno));
    const int on = 1;
    const int off = 0;
#if defined(SO_REUSEPORT_LB)
    const int reuse = SO_REUSEPORT_LB;
#else
    const int reuse = SO_REUSEPORT;
#endif
    if (::setsockopt(fd.get(), SOL_SOCKET, reuse, &on, sizeof(on)) != 0) return base::fail("{}", std::strerror(errno));
    if (family == AF_INET6) {
        (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
    }
    (void)::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    // Trains of datagrams may arrive as one (each message then says their size); where the
    // kernel does not offer it, datagrams arrive one by one.
    (void)::setsockopt(fd.get(), SOL_UDP, UDP_GRO, &on, sizeof(on));
    // Datagrams are never fragmented: a path MTU probe too large for the path is lost, as
    // discovery expects, instead of arriving in pieces.
    const int dont_fragment = IP_PMTUDISC_DO;
    (void)::setsockopt(fd.get(), IPPROTO_IP, IP_MTU_DISCOVER, &dont_fragment, sizeof(dont_fragment));
    if (family == AF_INET6) {
        const int v6_dont_fragment = IPV6_PMTUDISC_DO;
        (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6_dont_fragment, sizeof(v6_dont_fragment));
    }
    if (::bind(fd.get(), at.data(), static_cast<socklen_t>(at.size())) != 0)
        return base::fail("{}", std::strerror(errno));
    return fd;
}

}  // namespace

struct Bound::Impl {
    std::vector<std::pair<asio::io_context*, base::UniqueFd>> sockets;
    int family = AF_INET;
    vhost::Listener binding;
    Transport transport;
};

Bound::Bound() = default;
Bound::Bound(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Bound::Bound(Bound&&) noexcept = default;
Bound& Bound::operator=(Bound&&) noexcept = default;
Bound::~Bound() = default;

base::Result<Bound> bind(server::Workers& workers, const vhost::Listener& binding, const config::Snapshot& current) {
    if (!binding.http3) return base::fail("HTTP/3 is disabled on this listener");
    ZG_TRY_STATUS(binding.http3->validate());
    if (!binding.tls) return base::fail("HTTP/3 listener requires TLS");
    if (!current.http3_tls) return base::fail("HTTP/3 certificate unavailable");
    auto impl = std::make_unique<Bound::Impl>();
    impl->transport = ZG_TRY(transport(*binding.http3));
    impl->binding = binding;
    const udp::endpoint at(net::to_asio(binding.address), binding.address.port);
    impl->family = at.protocol().family();
    auto bind_error = [&](base::Error cause) {
        return std::move(cause).context("cannot bind HTTP/3 UDP {}", net::to_string(binding.address));
    };
    if (auto free = probe_free(at); !free) return std::unexpected(bind_error(std::move(free.error())));
    for (std::size_t i = 0; i < workers.size(); ++i) {
        auto fd = open_socket(at);
        if (!fd) return std::unexpected(bind_error(std::move(fd.error())));
        impl->sockets.emplace_back(&workers.context(i), std::move(*fd));
    }
    return Bound(std::move(impl));
}

asio::awaitable<base::Status> serve(Bound bound, Services services) {
    Bound::Impl& impl = bound.impl();
    auto shared = std::make_shared<Shared>();
    shared->settings = *impl.binding.http3;
    shared->transport = impl.transport;
    shared->address = impl.binding.address;
    shared->permits = base::Semaphore::create(shared->settings.max_concurrent_connections);
    random_bytes(shared->secret.data(), shared->secret.size());
    shared->services = std::move(services);
    std::shared_ptr<const Shared> frozen = shared;

    base::JoinSet workers;
    for (auto& [context, fd] : impl.sockets) {
        auto worker = std::make_shared<Worker>(*context, std::move(fd), impl.family, frozen);
        workers.spawn(context->get_executor(), run_worker(std::move(worker)));
    }
    base::Status first;
    for (;;) {
        auto ended = co_await workers.join_next();
        if (!ended) break;
        if (!*ended && first) first = std::move(*ended);
    }
    co_return first;
}

}  // namespace http3
