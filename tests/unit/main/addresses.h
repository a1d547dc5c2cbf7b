#pragma once
// Socket addresses for the command-line tests, and readable failure output for them.

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>

#include "net/address.h"

namespace net {
inline void PrintTo(const SocketAddress& address, std::ostream* out) { *out << to_string(address); }
}  // namespace net

namespace cli {

inline net::SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    return {net::IpAddress::v4(a, b, c, d), port};
}

inline net::SocketAddress v6_loopback(std::uint16_t port) {
    return {net::IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 1}), port};
}

inline net::SocketAddress address(const std::string& text) {
    auto parsed = net::parse_socket_address(text);
    if (!parsed) throw std::invalid_argument("test address " + text);
    return *parsed;
}

}  // namespace cli
