/*
 * Turns pending stream data and QUIC control frames into datagrams. Other code asks for a write
 * with write_soon(), which posts one write() however often it is called. write() then loops,
 * taking data from the HTTP/3 layer, offering it to the QUIC layer and collecting finished packets
 * in a batch, until nothing more may be sent or the packet limit is reached. The timer is armed
 * again at the end, because sending changes the time of the next expiry.
 */
#include "http3/connection.h"

#include <array>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "http3/clock.h"
#include "http3/packet_sizes.h"
#include "http3/request.h"
#include "http3/send_batch.h"
#include "http3/worker.h"

namespace http3 {

namespace {

// Datagrams one write of a connection sends at most, before others get their turn.
constexpr std::size_t kPacketsPerWrite = 64;

}  // namespace

void Connection::send_connection_close() {
    if (ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
    std::array<std::uint8_t, kMaxPacket> buffer;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buffer.data(), buffer.size(), &ccerr_, timestamp());
    // Zero or a negative result means there is no packet to send, and the close then goes without
    // one.
    if (n > 0) send_packet(buffer.data(), static_cast<std::size_t>(n));
}

void Connection::send_packet(const std::uint8_t* data, std::size_t length) {
    worker_->send(local_, remote_, data, length);
}

void Connection::write_soon() {
    if (write_posted_ || finished_) return;
    write_posted_ = true;
    asio::post(ex_, [self = shared_from_this()] {
        // Cleared before write(), which calls write_soon() itself when it hits the packet limit;
        // with the flag still set, that request would be lost.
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
    Worker& worker = *worker_;
    const auto send = [&worker, this](const std::uint8_t* data, std::size_t length, std::size_t segment) {
        worker.send(local_, remote_, data, length, segment);
    };
    SendBatch batch(worker.batch_buffer(), room, path_size, send);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    std::size_t packets = 0;
    for (;;) {
        std::int64_t stream_id = -1;
        int fin = 0;
        std::array<nghttp3_vec, 16> vec{};
        nghttp3_ssize count = 0;
        // With the connection's window used up no stream data can go, but the loop still runs with
        // stream_id -1, so acknowledgements and other control frames are sent.
        if (h3_ != nullptr && ngtcp2_conn_get_max_data_left(conn_) > 0) {
            count = nghttp3_conn_writev_stream(h3_, &stream_id, &fin, vec.data(), vec.size());
            if (count < 0) {
                error_ = fmt::format("HTTP/3 layer failed: {}", nghttp3_strerror(static_cast<int>(count)));
                // Packets already built are sent before the connection is closed; each error path
                // below keeps this order.
                batch.flush();
                close_now(nghttp3_err_infer_quic_app_error_code(static_cast<int>(count)), "");
                return;
            }
        }
        ngtcp2_ssize accepted = -1;
        // MORE lets the QUIC layer hold a packet open for further data, so small pieces from
        // several streams can share a datagram.
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        ngtcp2_pkt_info pi{};
        const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, batch.next(), batch.room(), &accepted, flags,
                                                 stream_id, reinterpret_cast<const ngtcp2_vec*>(vec.data()),
                                                 static_cast<std::size_t>(count), timestamp());
        if (n < 0) {
            switch (n) {
                // The stream's own window is full. The HTTP/3 layer stops offering it, otherwise
                // the next pass would get the same stream again and the loop would not move on.
                case NGTCP2_ERR_STREAM_DATA_BLOCKED: nghttp3_conn_block_stream(h3_, stream_id); continue;
                case NGTCP2_ERR_STREAM_SHUT_WR: nghttp3_conn_shutdown_stream_write(h3_, stream_id); continue;
                // The data was taken but the packet still has room. Nothing is added to the batch,
                // so the next pass goes on filling the same packet.
                case NGTCP2_ERR_WRITE_MORE:
                    if (nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<std::size_t>(accepted)) != 0) {
                        batch.flush();
                        close_now(kH3InternalError, "");
                        return;
                    }
                    continue;
                default:
                    batch.flush();
                    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr_, static_cast<int>(n), nullptr, 0);
                    fail_read(static_cast<int>(n));
                    return;
            }
        }
        // -1 means no stream data was taken. Zero still has to be reported, since a bare end of
        // stream carries no bytes.
        if (accepted >= 0) {
            if (nghttp3_conn_add_write_offset(h3_, stream_id, static_cast<std::size_t>(accepted)) != 0) {
                batch.flush();
                close_now(kH3InternalError, "");
                return;
            }
        }
        // Nothing is left to send, or congestion control or pacing forbids more for now.
        if (n == 0) break;
        ++packets;
        batch.add(static_cast<std::size_t>(n));
        if (packets >= kPacketsPerWrite) {
            write_soon();
            break;
        }
    }
    batch.flush();
    ngtcp2_conn_update_pkt_tx_time(conn_, timestamp());
    arm_timer();
}

}  // namespace http3
