#pragma once
// Connection IDs as table keys, and the table that routes a datagram to its connection by the
// ID it is addressed to. Keys stay inline: every datagram looks one up.

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace http3 {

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

// The key of an ID; bytes beyond the longest ID QUIC allows are not part of it.
inline CidKey cid_key(const std::uint8_t* data, std::size_t length) {
    CidKey key;
    key.length = static_cast<std::uint8_t>(std::min(length, key.bytes.size()));
    std::memcpy(key.bytes.data(), data, key.length);
    return key;
}
inline CidKey cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

// Every ID a connection answers to (the ones it issued, and the client's first destination ID
// until the handshake completes) maps to it.
template <class Connection>
using CidTable = std::unordered_map<CidKey, Connection, CidHash>;

}  // namespace http3
