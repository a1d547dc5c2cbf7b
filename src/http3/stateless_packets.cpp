/*
 * Writes the packets that need no connection state by passing header fields to ngtcp2's writers.
 * The IDs trade places on the way: the client's source ID becomes the destination ID of the
 * answer.
 */
#include "http3/stateless_packets.h"

#include <ngtcp2/ngtcp2_crypto.h>

#include "http3/random.h"

namespace http3 {

namespace {

// A negative result is an ngtcp2 error; it becomes 0, so callers only test for n > 0.
std::size_t written(ngtcp2_ssize n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

}  // namespace

std::size_t write_version_negotiation(PacketBuffer& out, const ngtcp2_version_cid& vc) {
    std::uint8_t unused = 0;
    random_bytes(&unused, 1);
    const std::array<std::uint32_t, 2> versions{NGTCP2_PROTO_VER_V1, 0x1a2a3a4au};
    return written(ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                        vc.dcidlen, versions.data(), versions.size()));
}

std::size_t write_retry(PacketBuffer& out, const ngtcp2_pkt_hd& hd, const ngtcp2_cid& retry_scid,
                        const RetryToken& token) {
    // hd.dcid is not sent: it enters the Retry's integrity tag, which the client checks against
    // the destination ID it first used.
    return written(ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &retry_scid, &hd.dcid,
                                             token.bytes.data(), token.length));
}

std::size_t write_stateless_close(PacketBuffer& out, const ngtcp2_pkt_hd& hd, std::uint64_t code) {
    return written(
        ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid, &hd.dcid, code, nullptr, 0));
}

}  // namespace http3
