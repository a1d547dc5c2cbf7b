/*
 * Runs the worker's receive loop and routes each datagram. run() starts the shutdown watcher,
 * waits until the socket is readable, then takes messages in a bounded number of rounds. It finds
 * a message's remote and local addresses, cuts a coalesced train back into datagrams and passes
 * them to on_packet(), which picks the connection, a version answer or accept(). The loop ends
 * once watch_shutdown() sets stopped_ and cancels the wait.
 */
#include "http3/worker.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http3/arrival.h"
#include "http3/connection.h"
#include "http3/receive_control.h"

namespace http3 {

namespace {

// Receiving: datagrams (or coalesced trains) per recvmmsg, room for each, and the calls made per
// wake-up before other work gets its turn.
constexpr std::size_t kReceiveBatch = 8;
// UDP's length field has 16 bits, so 65536 bytes hold any single datagram; eight slots take 524288
// bytes.
constexpr std::size_t kReceiveSlot = 65536;
// With 8 messages per call, a wake-up handles at most 64.
constexpr std::size_t kReceiveRounds = 8;

}  // namespace

asio::awaitable<base::Status> Worker::run() {
    // Keeps the worker alive while this coroutine runs; the detached watcher holds its own
    // reference, as it may outlive run().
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
        auto [ec] = co_await socket_.async_wait(asio::ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        // Tested before ec, so a wait cancelled by shutdown ends in a normal return.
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
                // recvmmsg overwrites the address length, control length and flags, so every
                // header is rebuilt each round; a leftover short length would cut the next
                // message's address or control data.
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
            // A failed call still uses up a round, so repeated errors cannot hold the thread for
            // more than eight.
            if (received < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                // ICMP errors of earlier sends surface here; they end nothing.
                continue;
            }
            for (int i = 0; i < received && !stopped_; ++i) {
                msghdr& msg = messages[i].msg_hdr;
                // Part of the message did not fit, and a cut QUIC packet cannot be authenticated.
                if ((msg.msg_flags & MSG_TRUNC) != 0) continue;
                Address& remote = slots[i].remote;
                remote.length = msg.msg_namelen;
                Address local;
                std::size_t segment = 0;
                if (!read_local(msg, family_, local, port, segment)) {
                    // The bound address itself (a socket on one address).
                    asio::ip::udp::endpoint bound = socket_.local_endpoint(ec);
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
                // A train of 3000 bytes with segment 1200 gives datagrams of 1200, 1200 and 600
                // bytes. stopped_ is tested between them because handling one may end the worker's
                // run.
                for (std::size_t at = 0; at < length && !stopped_; at += segment) {
                    on_packet(local, remote, data + at, std::min(segment, length - at));
                }
            }
            // Fewer than eight messages means the queue ran empty, so another call would most
            // likely find nothing.
            if (static_cast<std::size_t>(received) < kReceiveBatch) break;
        }
    }
    co_return base::Status{};
}

void Worker::on_packet(const Address& local, const Address& remote, const std::uint8_t* data, std::size_t length) {
    ngtcp2_version_cid vc;
    const std::shared_ptr<Connection>* found = nullptr;
    switch (sort_datagram(data, length, accepting_, cids_, vc, found)) {
        case Arrival::drop: return;
        case Arrival::negotiate_version: send_version_negotiation(vc, local, remote); return;
        case Arrival::known: {
            // The copy keeps the connection alive during on_read(): `found` points to a pointer
            // held elsewhere, which may go away if the connection removes its IDs while reading.
            auto conn = *found;
            conn->on_read(local, remote, data, length);
            return;
        }
        case Arrival::new_connection: accept(local, remote, data, length); return;
    }
}

}  // namespace http3
