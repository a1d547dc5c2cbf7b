#pragma once
// Hand-built QUIC datagrams and addresses for the tests of the endpoint's packet handling, and a
// reader of the long headers it writes.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "http3/address.h"

namespace http3_test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kQuicV1 = 1;
inline constexpr std::uint32_t kUnknownVersion = 0x0a1a2a3a;
inline constexpr std::uint8_t kInitial = 0;
inline constexpr std::uint8_t kHandshake = 2;

inline Bytes id(std::size_t n, std::uint8_t first) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

inline void put32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A long-header packet of `type` filling a datagram of `size` bytes: a one-byte packet number
// and zeros for the (never decrypted) payload. Initial packets carry `token`.
inline Bytes long_packet(std::uint8_t type, std::uint32_t version, const Bytes& dcid, const Bytes& scid,
                         const Bytes& token, std::size_t size) {
    Bytes out;
    out.push_back(static_cast<std::uint8_t>(0xc0 | (type << 4)));
    put32(out, version);
    out.push_back(static_cast<std::uint8_t>(dcid.size()));
    out.insert(out.end(), dcid.begin(), dcid.end());
    out.push_back(static_cast<std::uint8_t>(scid.size()));
    out.insert(out.end(), scid.begin(), scid.end());
    if (type == kInitial) {
        out.push_back(0x40 | static_cast<std::uint8_t>(token.size() >> 8));  // two-byte varint
        out.push_back(static_cast<std::uint8_t>(token.size()));
        out.insert(out.end(), token.begin(), token.end());
    }
    const std::size_t rest = size - out.size() - 2;
    out.push_back(0x40 | static_cast<std::uint8_t>(rest >> 8));
    out.push_back(static_cast<std::uint8_t>(rest));
    out.resize(size, 0);
    return out;
}

inline Bytes short_packet(const Bytes& dcid, std::size_t size) {
    Bytes out{0x40};
    out.insert(out.end(), dcid.begin(), dcid.end());
    out.resize(size, 0);
    return out;
}

inline http3::Address v4_address(std::string_view ip, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    (void)::inet_pton(AF_INET, std::string(ip).c_str(), &sa.sin_addr);
    http3::Address out;
    std::memcpy(&out.storage, &sa, sizeof(sa));
    out.length = sizeof(sa);
    return out;
}

inline http3::Address v6_address(std::string_view ip, std::uint16_t port) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    (void)::inet_pton(AF_INET6, std::string(ip).c_str(), &sa.sin6_addr);
    http3::Address out;
    std::memcpy(&out.storage, &sa, sizeof(sa));
    out.length = sizeof(sa);
    return out;
}

// The start of a long header as written: its version and IDs, and where the rest begins.
struct LongHeader {
    bool long_form = false;
    std::uint32_t version = 0;
    Bytes dcid;
    Bytes scid;
    std::size_t rest = 0;
};

inline LongHeader read_long_header(const std::uint8_t* data, std::size_t length) {
    LongHeader h;
    if (length < 7) return h;
    h.long_form = (data[0] & 0x80) != 0;
    h.version =
        (std::uint32_t{data[1]} << 24) | (std::uint32_t{data[2]} << 16) | (std::uint32_t{data[3]} << 8) | data[4];
    std::size_t at = 5;
    const std::size_t dcil = data[at++];
    if (at + dcil + 1 > length) return h;
    h.dcid.assign(data + at, data + at + dcil);
    at += dcil;
    const std::size_t scil = data[at++];
    if (at + scil > length) return h;
    h.scid.assign(data + at, data + at + scil);
    h.rest = at + scil;
    return h;
}

}  // namespace http3_test
