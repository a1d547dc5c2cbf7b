/*
 * Decides what becomes of a datagram that belongs to no connection, and sends the answers that
 * need none. accept() checks admission, then a connection permit, then the TLS configuration, and
 * only after these builds a Connection and feeds it the same datagram. A client sent a Retry
 * leaves no state here: what must be remembered travels in the token.
 */
#include "http3/worker.h"

#include <ngtcp2/ngtcp2.h>

#include <memory>
#include <optional>

#include "http3/arrival.h"
#include "http3/clock.h"
#include "http3/connection.h"
#include "http3/log.h"
#include "http3/random.h"
#include "http3/request.h"
#include "http3/stateless_packets.h"

namespace http3 {

void Worker::accept(const Address& local, const Address& remote, const std::uint8_t* data, std::size_t length) {
    ngtcp2_pkt_hd hd;
    ngtcp2_cid original_dcid;
    // hd serves the answers below. original_dcid is kept apart from hd.dcid, because after a Retry
    // the client writes to the ID that send_retry() chose, not to its first one.
    switch (admit_initial(data, length, shared_->secret, remote, timestamp(), hd, original_dcid)) {
        case Admission::drop: return;
        case Admission::retry: send_retry(hd, local, remote); return;
        case Admission::invalid_token: send_close(hd, NGTCP2_INVALID_TOKEN, local, remote); return;
        case Admission::admit: break;
    }

    // Acquired before the Connection is built, so a refusal at the limit costs only one small
    // packet.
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
        // The cast pointer shares ownership, so the crypto stays alive after the snapshot goes out
        // of scope.
        crypto = std::static_pointer_cast<const tls::QuicCrypto>(snapshot->http3_tls);
    }
    if (!crypto) {
        send_close(hd, NGTCP2_CONNECTION_REFUSED, local, remote);
        return;
    }
    auto conn = std::make_shared<Connection>(shared_from_this(), shared_, std::move(*permit), socket_.get_executor());
    if (auto started = conn->start(hd, &original_dcid, local, remote, std::move(crypto)); !started) {
        if (log()->should_log(spdlog::level::debug)) {
            log()->debug("HTTP/3 connection not accepted error={}", started.error().joined());
        }
        conn->close_now(kH3InternalError, "");
        return;
    }
    // start() got only the parsed header; the bytes of the opening datagram still have to be read
    // as the connection's first input.
    conn->on_read(local, remote, data, length);
}

void Worker::send_version_negotiation(const ngtcp2_version_cid& vc, const Address& local, const Address& remote) {
    PacketBuffer buffer;
    if (const std::size_t n = write_version_negotiation(buffer, vc); n > 0) send(local, remote, buffer.data(), n);
}

void Worker::send_retry(const ngtcp2_pkt_hd& hd, const Address& local, const Address& remote) {
    ngtcp2_cid scid;
    // The client addresses its next Initial to this fresh ID, so the token and the Retry must both
    // be made with the same one.
    scid.datalen = kCidLength;
    random_bytes(scid.data, scid.datalen);
    const auto token = mint_retry_token(shared_->secret, hd.version, remote, scid, hd.dcid, timestamp());
    if (!token) return;
    PacketBuffer buffer;
    if (const std::size_t n = write_retry(buffer, hd, scid, *token); n > 0) send(local, remote, buffer.data(), n);
}

void Worker::send_close(const ngtcp2_pkt_hd& hd, std::uint64_t code, const Address& local, const Address& remote) {
    PacketBuffer buffer;
    if (const std::size_t n = write_stateless_close(buffer, hd, code); n > 0) send(local, remote, buffer.data(), n);
}

}  // namespace http3
