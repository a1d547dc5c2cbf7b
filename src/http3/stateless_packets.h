#pragma once
// The packets this endpoint sends outside any connection: Version Negotiation, Retry, and the
// CONNECTION_CLOSE that turns a client away. Each is written into `out` and answers the client
// IDs of the header it replies to; a result of 0 means nothing could be written.

#include <ngtcp2/ngtcp2.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "http3/packet_sizes.h"
#include "http3/retry_token.h"

namespace http3 {

using PacketBuffer = std::array<std::uint8_t, kMaxPacket>;

// Offers QUIC version 1 (and a reserved version, so clients keep tolerating unknown ones).
std::size_t write_version_negotiation(PacketBuffer& out, const ngtcp2_version_cid& vc);

// A Retry from `retry_scid`, carrying `token`.
std::size_t write_retry(PacketBuffer& out, const ngtcp2_pkt_hd& hd, const ngtcp2_cid& retry_scid,
                        const RetryToken& token);

// A CONNECTION_CLOSE with transport error `code`, in an Initial packet.
std::size_t write_stateless_close(PacketBuffer& out, const ngtcp2_pkt_hd& hd, std::uint64_t code);

}  // namespace http3
