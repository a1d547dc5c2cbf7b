#pragma once
// Sizes the QUIC endpoint works with: connection IDs, datagrams and the batches they travel in.

#include <cstddef>

namespace http3 {

// The connection IDs this endpoint issues.
inline constexpr std::size_t kCidLength = 18;
// Room for one datagram this endpoint writes.
inline constexpr std::size_t kMaxPacket = 1500;
// The largest datagram sent: path MTU discovery grows packets from 1,200 bytes up to what an
// Ethernet path carries over IPv6 (1,500 - 40 - 8), which IPv4 and loopback carry too.
inline constexpr std::size_t kMaxUdpPayload = 1452;
// A client's first datagram is at least this long, or it is dropped.
inline constexpr std::size_t kMinInitial = 1200;
// One sendmsg carries up to this many datagrams of one connection, segmented by the kernel
// (UDP_SEGMENT), all of one size but the last, within one maximal UDP payload.
inline constexpr std::size_t kMaxSegments = 64;
inline constexpr std::size_t kMaxBatchBytes = 65507;

}  // namespace http3
