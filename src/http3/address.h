#pragma once
// A socket address as the QUIC layer's paths and the socket calls take it.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "net/address.h"

namespace http3 {

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;

    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* sa() { return reinterpret_cast<sockaddr*>(&storage); }
};

// An IPv4-mapped IPv6 address reads as the IPv4 address it carries.
net::SocketAddress to_socket_address(const Address& address);

}  // namespace http3
