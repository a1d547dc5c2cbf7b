#pragma once
// The one conversion between these addresses and Asio's, for the code at the socket edge.

#include <cstdint>
#include <cstring>

#include <boost/asio/ip/address.hpp>

#include "net/address.h"

namespace net {

// `ip` as an Asio address; an IPv6 address carries `scope_id`.
inline boost::asio::ip::address to_asio(const IpAddress& ip, std::uint32_t scope_id = 0) {
    if (ip.is_v4()) {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), ip.bytes.data(), bytes.size());
        return boost::asio::ip::address_v4(bytes);
    }
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), ip.bytes.data(), bytes.size());
    return boost::asio::ip::address_v6(bytes, scope_id);
}

// The socket address's IP with its scope, as an Asio address.
inline boost::asio::ip::address to_asio(const SocketAddress& address) { return to_asio(address.ip, address.scope_id); }

// An Asio address as an IP address (an IPv6 scope is not kept).
inline IpAddress from_asio(const boost::asio::ip::address& address) {
    IpAddress out;
    if (address.is_v4()) {
        const auto bytes = address.to_v4().to_bytes();
        std::memcpy(out.bytes.data(), bytes.data(), bytes.size());
        out.family = IpAddress::Family::v4;
    } else {
        const auto bytes = address.to_v6().to_bytes();
        std::memcpy(out.bytes.data(), bytes.data(), bytes.size());
        out.family = IpAddress::Family::v6;
    }
    return out;
}

}  // namespace net
