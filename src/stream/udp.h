#pragma once
// The UDP relay of a stream host: one listening socket per host, owned by one worker together
// with its session table and sessions (so the table needs no lock). Each client source address
// gets a session with its own ephemeral socket connected to the upstream; replies go back to the
// client from the listening socket, from the address the client sent to.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/cancellation.h"
#include "base/error.h"
#include "model/stream/host.h"
#include "net/address.h"

namespace stream {

namespace asio = boost::asio;

// The bound listening socket of one UDP host.
struct UdpSocket {
    asio::ip::udp::socket socket;
    // Bound to an unspecified address: each datagram's destination address is read and replies
    // are sent from it.
    bool answer_from_destination = false;
};

// Binds a UDP socket on `listen` on the given worker's context. The error is the operating
// system's text; callers name the listener around it.
base::Result<UdpSocket> bind_udp(asio::io_context& worker, const net::SocketAddress& listen);

// The listener task of one UDP host: runs until `shutdown` is cancelled (every session ends,
// then success) or receiving on the listening socket fails for good ("stream UDP receive
// failed"). At most 64 datagrams wait per session; a session ends after the host's idle timeout
// without a datagram in either direction.
asio::awaitable<base::Status> serve_udp(Host host, UdpSocket socket, std::shared_ptr<Metrics> metrics,
                                        base::CancellationToken shutdown);

}  // namespace stream
