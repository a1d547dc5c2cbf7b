/*
 * Relays UDP datagrams between the clients of one listening socket and a single upstream address,
 * with one session and one connected socket per client address. The receive loop looks each
 * datagram up by its sender's key and hands it to that client's session or opens a new one; the
 * session's own task reads the upstream's replies and sends them back through the shared listening
 * socket. The listener's state is touched by tasks on one worker only, so its plain fields need no
 * lock, but a task must test the stop and ended flags again after each suspension. Shutdown goes
 * in order: receiving stops, sessions end, their permits return, the socket closes.
 */
#include "stream/udp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/deadline.h"
#include "base/logging.h"
#include "base/next_turn.h"
#include "net/asio.h"
#include "server/accept_error.h"
#include "server/listener.h"
#include "stream/buffer_pool.h"

namespace stream {

namespace {

using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
// Awaited operations yield their error code as a value instead of throwing, so a cancelled wait is
// an ordinary result that the loops can check against their flags.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Datagrams waiting for one session's socket.
constexpr std::size_t kQueueCapacity = 64;
// Datagrams handled per readiness before other work gets a turn.
constexpr int kBatch = 64;

const std::shared_ptr<spdlog::logger>& stream_log() {
    static const auto log = base::logging::get("zel_gate::stream");
    return log;
}

bool again(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

boost::system::error_code system_error(int e) { return {e, boost::system::system_category()}; }

// A client's source address as received.
struct Peer {
    // `length` is the part of `address` the kernel filled in, and it is handed back as the name
    // length when a reply is sent to this client.
    sockaddr_storage address{};
    socklen_t length = 0;
};

std::string peer_text(const Peer& peer) {
    udp::endpoint ep;
    // The length is checked before the copy because the endpoint's storage may be smaller than
    // sockaddr_storage; an address that does not fit is shown as "?".
    if (peer.length > ep.capacity()) return "?";
    std::memcpy(ep.data(), &peer.address, peer.length);
    ep.resize(peer.length);
    return net::to_string(server::to_socket_address(asio::ip::tcp::endpoint(ep.address(), ep.port())));
}

// The table key: family, address, port and scope of a client, compared as a whole.
struct ClientKey {
    // An IPv4 address fills the first 4 bytes and leaves the other 12 zero, so the defaulted
    // comparison is exact. `family` keeps such a key apart from an IPv6 address with the same
    // bytes.
    std::array<unsigned char, 16> ip{};
    std::uint32_t scope = 0;
    std::uint16_t port = 0;
    std::uint8_t family = 0;
    friend bool operator==(const ClientKey&, const ClientKey&) = default;
};

struct ClientKeyHash {
    // Folds the fields in one by one with an xor and a multiplication. The fields are those that
    // operator== compares, so equal keys hash equally; a field added to the key has to take part
    // in the comparison, and may take part here.
    std::size_t operator()(const ClientKey& k) const noexcept {
        std::uint64_t h = 1469598103934665603ull;
        auto mix = [&](std::uint64_t v) { h = (h ^ v) * 1099511628211ull; };
        for (unsigned char b : k.ip) mix(b);
        mix(k.port);
        mix(k.scope);
        mix(k.family);
        return static_cast<std::size_t>(h);
    }
};

ClientKey key_of(const Peer& peer) {
    ClientKey key;
    if (peer.address.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&peer.address);
        std::memcpy(key.ip.data(), &a->sin_addr, 4);
        // The port stays in network byte order, since it is only compared and hashed. A port of 53
        // is therefore stored as 0x3500 on a little-endian machine.
        key.port = a->sin_port;
        key.family = 4;
    } else if (peer.address.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer.address);
        std::memcpy(key.ip.data(), &a->sin6_addr, 16);
        key.port = a->sin6_port;
        key.scope = a->sin6_scope_id;
        key.family = 6;
    }
    return key;
}

// The address a client's datagram was sent to, used as the source of the replies.
struct Destination {
    // The level also selects which of the two structures below is valid: IPPROTO_IP for v4,
    // IPPROTO_IPV6 for v6.
    int level = 0;  // 0: none (the socket's own address answers)
    in_pktinfo v4{};
    in6_pktinfo v6{};
};

// Control space for one packet-information message of either family.
constexpr std::size_t kControlSpace = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));

// Receives one datagram without waiting; the size, or -1 with errno.
ssize_t receive_from(int fd, std::span<unsigned char> buffer, Peer& peer, Destination* destination) {
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) unsigned char control[kControlSpace];
    msghdr msg{};
    msg.msg_name = &peer.address;
    // The name length is both input and output: it goes in as the space available and comes back
    // as the size of the sender's address, which is why it is read only after the call succeeded.
    msg.msg_namelen = sizeof(peer.address);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (destination) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
    }
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) return n;
    peer.length = msg.msg_namelen;
    if (destination) {
        // Reset first, so that a datagram without packet information leaves the level at 0 and the
        // reply goes out with a source chosen by the kernel.
        destination->level = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                std::memcpy(&destination->v4, CMSG_DATA(c), sizeof(in_pktinfo));
                // On receipt ipi_addr holds the address the datagram was sent to, while on sending
                // the kernel takes the source from ipi_spec_dst, so the value is moved over. The
                // interface index is cleared because a nonzero one would tie the reply to that
                // interface instead of leaving the choice to routing.
                destination->v4.ipi_spec_dst = destination->v4.ipi_addr;
                destination->v4.ipi_ifindex = 0;
                destination->level = IPPROTO_IP;
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                std::memcpy(&destination->v6, CMSG_DATA(c), sizeof(in6_pktinfo));
                destination->level = IPPROTO_IPV6;
            }
        }
    }
    return n;
}

// Sends one datagram to `peer` without waiting, from `source` when one is known; the size, or -1
// with errno.
ssize_t send_to(int fd, std::span<const unsigned char> data, const Peer& peer, const Destination& source) {
    // The casts only satisfy the msghdr types, which have no const form; sendmsg does not write to
    // the data or the address.
    iovec iov{const_cast<unsigned char*>(data.data()), data.size()};
    alignas(cmsghdr) unsigned char control[kControlSpace];
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_storage*>(&peer.address);
    msg.msg_namelen = peer.length;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (source.level == IPPROTO_IP) {
        msg.msg_control = control;
        // The control length covers exactly the one message written here, not the whole buffer,
        // whose remaining bytes are uninitialized and must not be parsed by the kernel. With level
        // 0 neither branch runs and no control data is passed.
        msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        std::memcpy(CMSG_DATA(c), &source.v4, sizeof(in_pktinfo));
    } else if (source.level == IPPROTO_IPV6) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        std::memcpy(CMSG_DATA(c), &source.v6, sizeof(in6_pktinfo));
    }
    // Both flags apply to this call alone: a full send buffer gives EAGAIN instead of blocking the
    // worker.
    return ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
}

class UdpSession;

// The state of one UDP host's listener, on its one worker.
struct ListenerState {
    ListenerState(UdpSocket s, const asio::any_io_executor& ex)
        : bound(std::move(s)), empty(ex, Clock::time_point::max()) {}

    UdpSocket bound;
    std::string id;
    udp::endpoint upstream;
    std::chrono::nanoseconds idle{};
    std::size_t max_sessions = 0;
    std::shared_ptr<Metrics> metrics;

    // Non-owning pointers to the sessions that still accept datagrams. UdpSession::end() removes
    // the entry, not the destructor, so a session has to be ended before its last reference goes.
    std::unordered_map<ClientKey, UdpSession*, ClientKeyHash> table;
    UdpSession* head = nullptr;  // every live session, ended or not
    // Counts sessions from construction to destruction. One that has ended but is still referenced
    // by its task or a pending handler keeps its place under the limit, so `live` can be larger
    // than the table.
    std::size_t live = 0;        // sessions holding a permit
    std::uint64_t next_number = 0;
    // Used as a wakeup, not as a clock: the destructor of the last session cancels it to release
    // the wait in listener_loop.
    asio::steady_timer empty;
    bool stopping = false;
    server::AcceptPacer pacer;
};

// One client's session: its ephemeral socket connected to the upstream, the datagrams waiting
// for that socket, and its idle timer.
class UdpSession : public std::enable_shared_from_this<UdpSession> {
public:
    UdpSession(std::shared_ptr<ListenerState> listener, udp::socket socket, const Peer& client, ClientKey key,
               const Destination& destination, std::uint64_t number)
        : listener_(std::move(listener)),
          upstream_(std::move(socket)),
          timer_(upstream_.get_executor()),
          client_(client),
          key_(key),
          destination_(destination),
          number_(number),
          activity_(Clock::now()) {
        ListenerState& l = *listener_;
        ++l.live;  // the permit
        // Links the session in at the head of the listener's list, which lets shutdown reach
        // sessions that have already left the table.
        next_ = l.head;
        if (l.head) l.head->prev_ = this;
        l.head = this;
        l.metrics->sessions_total.fetch_add(1, std::memory_order_relaxed);
        l.metrics->active.fetch_add(1, std::memory_order_relaxed);
    }

    // Unlinks the session and settles the counters in constant time. `listener_` is a member and
    // is released only after this body, so the state is still valid when the permit is returned
    // and the waiting listener is woken.
    ~UdpSession() {
        ListenerState& l = *listener_;
        if (prev_)
            prev_->next_ = next_;
        else
            l.head = next_;
        if (next_) next_->prev_ = prev_;
        l.metrics->active.fetch_sub(1, std::memory_order_relaxed);
        l.metrics->sessions_completed.fetch_add(1, std::memory_order_relaxed);
        boost::system::error_code ec;
        upstream_.close(ec);
        // The permit goes back last.
        if (--l.live == 0) l.empty.cancel();
    }

    UdpSession(const UdpSession&) = delete;
    UdpSession& operator=(const UdpSession&) = delete;

    std::uint64_t number() const { return number_; }
    UdpSession* next() const { return next_; }

    // A client datagram for the upstream: sent at once when nothing waits before it, else queued
    // (dropped and counted when the queue is full or the session ended).
    void offer(std::span<const unsigned char> data) {
        Metrics& m = *listener_->metrics;
        if (ended_) {
            m.rejected.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // A direct send is allowed only when nothing is queued and no flush is pending, otherwise
        // this datagram would overtake earlier ones. A full socket buffer falls through to the
        // queue; a different error ends the session.
        if (queue_.empty() && !flushing_) {
            const ssize_t n = ::send(upstream_.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) {
                activity_ = Clock::now();
                return;
            }
            if (!again(errno)) {
                fail();
                return;
            }
        }
        // Entries before `sent_` are already out and do not count. With 70 entries of which 10
        // were sent, 60 are waiting and the datagram is accepted; at 64 waiting it is dropped.
        if (queue_.size() - sent_ >= kQueueCapacity) {
            m.rejected.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // The bytes are copied, so the caller may reuse its receive buffer as soon as this
        // returns.
        queue_.emplace_back(data.begin(), data.end());
        // At most one write wait is outstanding; datagrams queued meanwhile are picked up by the
        // same flush. The handler holds a reference to the session, so it stays alive until the
        // wait completes or is cancelled.
        if (!flushing_) {
            flushing_ = true;
            upstream_.async_wait(udp::socket::wait_write,
                                 [self = shared_from_this()](const boost::system::error_code& ec) { self->flush(ec); });
        }
    }

    // Ends the session: its table entry goes if it is still its own; sockets and timer stop.
    void end() {
        // Several paths can end the same session, such as the idle timer, an I/O error, its own
        // task and the shutdown, so a repeated call does nothing.
        if (ended_) return;
        ended_ = true;
        auto& table = listener_->table;
        if (auto it = table.find(key_); it != table.end() && it->second == this) table.erase(it);
        boost::system::error_code ec;
        // Closing the socket completes its pending waits with an error, which wakes the session
        // task and a waiting flush. Those handlers run later, not inside this call, so the session
        // is not destroyed here. The flag set above tells them that this was a regular end.
        upstream_.close(ec);
        timer_.cancel();
        queue_.clear();
        queue_.shrink_to_fit();
        sent_ = 0;
    }

    // The session task: relays the upstream's datagrams to the client until the session ends.
    static asio::awaitable<void> run(std::shared_ptr<UdpSession> self);

private:
    void fail() {
        listener_->metrics->errors.fetch_add(1, std::memory_order_relaxed);
        end();
    }

    // Sends the queued datagrams in order once the socket is writable. When the buffer fills up
    // again, it keeps its position in `sent_` and waits once more; the storage is released only
    // after the whole queue went out, which avoids shifting the vector for each datagram.
    void flush(const boost::system::error_code& ec) {
        flushing_ = false;
        if (ended_ || ec) return;
        while (sent_ < queue_.size()) {
            const auto& d = queue_[sent_];
            const ssize_t n = ::send(upstream_.native_handle(), d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                if (again(errno)) {
                    flushing_ = true;
                    upstream_.async_wait(
                        udp::socket::wait_write,
                        [self = shared_from_this()](const boost::system::error_code& e) { self->flush(e); });
                    return;
                }
                fail();
                return;
            }
            activity_ = Clock::now();
            ++sent_;
        }
        queue_.clear();
        sent_ = 0;
    }

    // Traffic only updates `activity_` and does not touch the timer; the handler works out the
    // deadline again when it fires. With an idle time of 30 s, a session started at 0 s and last
    // active at 20 s wakes at 30 s, sees a deadline of 50 s and arms again for that.
    void arm_timer() {
        timer_.expires_at(base::deadline_after(listener_->idle, activity_));
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->ended_) return;
            if (Clock::now() >= base::deadline_after(self->listener_->idle, self->activity_)) {
                self->end();
            } else {
                self->arm_timer();
            }
        });
    }

    std::shared_ptr<ListenerState> listener_;
    udp::socket upstream_;
    asio::steady_timer timer_;
    Peer client_;
    ClientKey key_;
    Destination destination_;
    std::uint64_t number_;
    Clock::time_point activity_;
    std::vector<std::vector<unsigned char>> queue_;
    std::size_t sent_ = 0;  // queue_[0, sent_) went out already
    bool flushing_ = false;
    bool ended_ = false;
    UdpSession* prev_ = nullptr;
    UdpSession* next_ = nullptr;
};

asio::awaitable<void> UdpSession::run(std::shared_ptr<UdpSession> self) {
    UdpSession& s = *self;
    ListenerState& l = *s.listener_;
    Metrics& m = *l.metrics;
    s.arm_timer();
    // Readiness is reported on new arrivals only: the socket is read until it has nothing left
    // before the next wait; after a full batch other work gets a turn first.
    bool drained = true;
    while (!s.ended_) {
        if (drained) {
            auto [ec] = co_await s.upstream_.async_wait(udp::socket::wait_read, use_tuple);
            // Tested before the error code, because end() closes the socket and so makes this wait
            // fail; in the other order a normal end would be counted as an error.
            if (s.ended_) break;
            if (ec) {
                s.fail();
                break;
            }
        } else {
            co_await base::next_turn(s.upstream_.get_executor());
            if (s.ended_) break;
        }
        drained = false;
        for (int i = 0; i < kBatch && !s.ended_; ++i) {
            auto buffer = datagram_buffer();
            const ssize_t n = ::recv(s.upstream_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            // Only a negative result is a failure. A result of 0 is an empty datagram, which is
            // valid in UDP and is relayed like the others.
            if (n < 0) {
                if (again(errno)) {
                    drained = true;
                } else {
                    s.fail();  // an upstream port reported unreachable included
                }
                break;
            }
            std::span<const unsigned char> data(buffer.data(), static_cast<std::size_t>(n));
            // Replies leave through the listening socket so that the client sees the address and
            // port it sent to. The client address and the destination are those of the datagram
            // that opened the session.
            ssize_t sent = send_to(l.bound.socket.native_handle(), data, s.client_, s.destination_);
            if (sent < 0 && again(errno)) {
                // The listening socket's send buffer is full: keep a copy and wait for room.
                std::vector<unsigned char> copy(data.begin(), data.end());
                while (sent < 0 && again(errno) && !s.ended_ && !l.stopping) {
                    auto [wec] = co_await l.bound.socket.async_wait(udp::socket::wait_write, use_tuple);
                    if (wec) break;
                    sent = send_to(l.bound.socket.native_handle(), copy, s.client_, s.destination_);
                }
                // The wait can outlast the session or the listener, in which case the datagram is
                // dropped without counting an error. If the wait itself failed while both were
                // still running, `sent` is still negative and the check below ends the session.
                if (s.ended_ || l.stopping) break;
            }
            if (sent < 0) {
                s.fail();
                break;
            }
            m.packets_out.fetch_add(1, std::memory_order_relaxed);
            m.bytes_out.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            s.activity_ = Clock::now();
        }
    }
    s.end();
}

// The task of one session.
asio::awaitable<void> udp_session(std::shared_ptr<UdpSession> session) { co_await UdpSession::run(std::move(session)); }

// A new client: a session with its own socket connected to the upstream, unless the limit is
// reached or the socket cannot be set up.
void open_session(const std::shared_ptr<ListenerState>& state, const Peer& peer, const ClientKey& key,
                  const Destination& destination, std::span<const unsigned char> data) {
    ListenerState& l = *state;
    Metrics& m = *l.metrics;
    // Compared against `live`, so ended sessions that are not yet destroyed count too. With a
    // limit of 2 and two sessions alive, a datagram from a third client is rejected, and that
    // client can succeed later once a permit has returned.
    if (l.live >= l.max_sessions) {
        m.rejected.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const auto ex = l.bound.socket.get_executor();
    udp::socket socket(ex);
    boost::system::error_code ec;
    socket.open(l.upstream.protocol(), ec);
    if (!ec) {
        // Port 0 lets the kernel pick a free port, and the wildcard address must be of the
        // upstream's family for the bind to succeed.
        const auto any = l.upstream.address().is_v4() ? udp::endpoint(asio::ip::address_v4::any(), 0)
                                                      : udp::endpoint(asio::ip::address_v6::any(), 0);
        socket.bind(any, ec);
    }
    if (ec) {
        m.errors.fetch_add(1, std::memory_order_relaxed);
        if (stream_log()->should_log(spdlog::level::debug)) {
            stream_log()->debug("UDP stream ephemeral bind failed stream={} peer={} error={}", l.id, peer_text(peer),
                                ec.message());
        }
        return;
    }
    // Connecting a UDP socket sends nothing and does not wait. It fixes the peer, so the session
    // can use plain send and recv, the kernel passes on only datagrams from the upstream, and ICMP
    // errors are reported on this socket.
    socket.connect(l.upstream, ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) {
        m.errors.fetch_add(1, std::memory_order_relaxed);
        if (stream_log()->should_log(spdlog::level::debug)) {
            stream_log()->debug("UDP stream upstream connect failed stream={} peer={} error={}", l.id, peer_text(peer),
                                ec.message());
        }
        return;
    }
    // The session must be owned by a shared_ptr before offer() runs, since offer() may call
    // shared_from_this() to wait for the socket. The table gets only the raw pointer; the spawned
    // task takes a reference of its own.
    auto session = std::make_shared<UdpSession>(state, std::move(socket), peer, key, destination, ++l.next_number);
    l.table.insert_or_assign(key, session.get());
    session->offer(data);
    asio::co_spawn(ex, udp_session(session), [](std::exception_ptr) {});
}

// Receives client datagrams until the listener stops; the fatal receive error, if any.
asio::awaitable<std::optional<base::Error>> receive_loop(std::shared_ptr<ListenerState> state) {
    ListenerState& l = *state;
    Metrics& m = *l.metrics;
    // The descriptor stays valid for the whole loop because listener_loop closes the socket only
    // after this coroutine has finished.
    const int fd = l.bound.socket.native_handle();
    const bool with_destination = l.bound.answer_from_destination;
    // Readiness is reported on new arrivals only: the socket is read until it has nothing left
    // before the next wait; after a full batch other work gets a turn first.
    bool drained = true;
    while (!l.stopping) {
        if (drained) {
            auto [ec] = co_await l.bound.socket.async_wait(udp::socket::wait_read, use_tuple);
            if (l.stopping) break;
            // A wait error that is not fatal falls through to the read, whose own errno then
            // decides what happens.
            if (ec && server::classify(ec) == server::AcceptFailure::fatal) {
                co_return base::Error(ec.message()).context("stream UDP receive failed");
            }
        } else {
            co_await base::next_turn(l.bound.socket.get_executor());
            if (l.stopping) break;
        }
        drained = false;
        for (int i = 0; i < kBatch; ++i) {
            Peer peer;
            Destination destination;
            auto buffer = datagram_buffer();
            const ssize_t n = receive_from(fd, buffer, peer, with_destination ? &destination : nullptr);
            if (n < 0) {
                const int e = errno;
                if (again(e)) {
                    drained = true;
                    break;
                }
                const auto code = system_error(e);
                const auto kind = server::classify(code);
                if (kind == server::AcceptFailure::fatal) {
                    co_return base::Error(code.message()).context("stream UDP receive failed");
                }
                if (l.pacer.warn_now()) {
                    stream_log()->warn("UDP stream receive failed, retrying stream={} error={}", l.id, code.message());
                }
                // Breaking out with `drained` still false is deliberate in its effect: the next
                // round reads again after a turn instead of waiting for a new arrival, which might
                // not be reported for datagrams that are already queued.
                co_await l.pacer.pause(kind);
                break;
            }
            const std::span<const unsigned char> data(buffer.data(), static_cast<std::size_t>(n));
            // Counted before the lookup, so these totals include datagrams that a session or the
            // session limit goes on to reject.
            m.packets_in.fetch_add(1, std::memory_order_relaxed);
            m.bytes_in.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            const ClientKey key = key_of(peer);
            if (auto it = l.table.find(key); it != l.table.end()) {
                it->second->offer(data);
                continue;
            }
            open_session(state, peer, key, destination, data);
        }
    }
    co_return std::nullopt;
}

// The listener on its worker: receives until `stop`, then ends every session and waits for them.
asio::awaitable<base::Status> listener_loop(std::shared_ptr<ListenerState> state, base::CancellationToken stop) {
    const auto ex = co_await asio::this_coro::executor;
    ListenerState& l = *state;
    struct Outcome {
        bool ended = false;
        std::optional<base::Error> error;
    };
    auto outcome = std::make_shared<Outcome>();
    asio::steady_timer wake(ex, Clock::time_point::max());
    // The handler records the result and then cancels `stop`, so a receive loop that fails by
    // itself starts the same shutdown as a request from outside. It may capture `wake` by
    // reference because this coroutine does not pass the wait below until `ended` is set.
    asio::co_spawn(ex, receive_loop(state),
                   [outcome, stop, &wake](std::exception_ptr e, std::optional<base::Error> error) {
                       outcome->ended = true;
                       if (e) error = base::Error("stream UDP receive loop failed");
                       outcome->error = std::move(error);
                       stop.cancel();
                       wake.cancel();
                   });
    co_await stop.cancelled();

    // The flag has to be set before the cancel: the woken receive loop tests it first and leaves,
    // whereas otherwise it would treat the aborted wait as a receive error.
    l.stopping = true;
    boost::system::error_code ec;
    l.bound.socket.cancel(ec);
    while (!outcome->ended) co_await wake.async_wait(use_tuple);

    // Every session ends; sessions waiting to send on the listening socket are woken.
    for (;;) {
        // Walking the list while ending its members works because end() does not unlink anything;
        // a session leaves the list in its destructor, after its handlers have run.
        for (UdpSession* s = l.head; s; s = s->next()) s->end();
        l.bound.socket.cancel(ec);
        if (l.live == 0) break;
        // The last destructor cancels this timer, so the wait normally ends early. The 100 ms
        // bound repeats the round while sessions are still alive, ending them and waking waits on
        // the listening socket again.
        l.empty.expires_after(std::chrono::milliseconds(100));
        co_await l.empty.async_wait(use_tuple);
    }
    l.table.clear();
    l.bound.socket.close(ec);
    if (outcome->error) co_return std::unexpected(std::move(*outcome->error));
    co_return base::Status{};
}

}  // namespace

base::Result<UdpSocket> bind_udp(asio::io_context& worker, const net::SocketAddress& listen) {
    boost::system::error_code ec;
    const auto ip = net::to_asio(listen);
    const udp::endpoint at(ip, listen.port);
    // The flag is set for a wildcard address only. A socket bound to one address already replies
    // from it, while on a wildcard socket the kernel would choose the source by route, and the
    // client could get its answer from an address it never contacted.
    UdpSocket out{udp::socket(worker), ip.is_unspecified()};
    out.socket.open(at.protocol(), ec);
    // Each step runs only if the ones before it succeeded, so `ec` keeps the first error. On
    // failure the socket is closed when `out` is destroyed.
    if (!ec) out.socket.bind(at, ec);
    if (!ec) out.socket.non_blocking(true, ec);
    if (!ec && out.answer_from_destination) {
        const int fd = out.socket.native_handle();
        const int on = 1;
        const int r = ip.is_v4() ? ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on))
                                 : ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
        if (r != 0) ec = system_error(errno);
    }
    if (ec) return base::fail(ec.message());
    return out;
}

asio::awaitable<base::Status> serve_udp(Host host, UdpSocket socket, std::shared_ptr<Metrics> metrics,
                                        base::CancellationToken shutdown) {
    if (!metrics) co_return base::fail("stream listener has no counters");
    // Taken before the socket is moved into the state on the next line.
    const auto worker = socket.socket.get_executor();
    auto state = std::make_shared<ListenerState>(std::move(socket), worker);
    state->id = host.id;
    state->upstream = udp::endpoint(net::to_asio(host.upstream), host.upstream.port);
    state->idle = base::saturating_seconds(host.idle_timeout_seconds);
    state->max_sessions = host.max_connections;
    state->metrics = std::move(metrics);

    // The listener runs on the socket's worker; this task waits for it.
    const auto stop = shutdown.child();
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    // Room for one message lets the listener report its end even when nobody is receiving at that
    // moment. The concurrent channel is needed because the sender runs on the worker and the
    // receiver on this task's executor, which may be different threads.
    auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
    auto result = std::make_shared<base::Status>();
    // The status is stored before the message is sent, so the receiver can read `result` without
    // further synchronization once the message has arrived.
    asio::co_spawn(worker, listener_loop(state, stop), [done, result](std::exception_ptr e, base::Status status) {
        *result = e ? base::fail("stream UDP listener failed") : std::move(status);
        done->try_send(boost::system::error_code{});
    });
    // Gives up this task's reference, leaving the state to the tasks on the worker.
    state.reset();

    bool interrupted = false;
    try {
        auto [rec] = co_await done->async_receive(use_tuple);
        interrupted = static_cast<bool>(rec);
    } catch (...) {
        interrupted = true;
    }
    if (interrupted) {
        // This task itself is being aborted: end the listener and its sessions, and wait for them.
        stop.cancel();
        // A cancelled coroutine would throw at its next await, so the state is reset first. The
        // loop then receives until the listener's own message arrives, which keeps the listener
        // and its sessions from outliving this call.
        co_await asio::this_coro::reset_cancellation_state();
        for (;;) {
            auto [rec] = co_await done->async_receive(use_tuple);
            if (!rec) break;
        }
    }
    co_return std::move(*result);
}

}  // namespace stream
