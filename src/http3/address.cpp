/*
 * Converts a raw socket address through an Asio endpoint, which does the decoding of family,
 * address and port.
 */
#include "http3/address.h"

#include <cstring>

#include <boost/asio/ip/udp.hpp>

#include "net/asio.h"

namespace http3 {

namespace asio = boost::asio;

net::SocketAddress to_socket_address(const Address& address) {
    asio::ip::udp::endpoint endpoint;
    std::memcpy(endpoint.data(), &address.storage, address.length);
    // The bytes are copied first because resize only records how many of them are valid.
    endpoint.resize(address.length);
    net::SocketAddress out;
    auto ip = endpoint.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    out.ip = net::from_asio(ip);
    out.port = endpoint.port();
    return out;
}

}  // namespace http3
