#pragma once
// A bound listening address: one listening socket per worker on the same address and port
// (SO_REUSEPORT), so every worker accepts on its own socket and the kernel spreads connections.
// The group is this process's alone: an address another socket listens on already is refused.

#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "net/address.h"
#include "server/workers.h"

namespace server {

// The socket address of an asio endpoint.
net::SocketAddress to_socket_address(const asio::ip::tcp::endpoint& endpoint);

class Listener {
public:
    Listener() = default;
    Listener(Listener&&) noexcept = default;
    Listener& operator=(Listener&&) noexcept = default;

    // Binds and listens on `address` once per worker (port 0: the port the first socket got).
    // Fails when any other socket, of this process or another, listens there already. The error
    // is the operating system's text ("Address already in use"); callers name the listener
    // around it.
    static base::Result<Listener> bind(Workers& workers, const asio::ip::tcp::endpoint& address, int backlog = 1024);

    asio::ip::tcp::endpoint local_endpoint() const { return local_; }
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>>& acceptors() { return acceptors_; }

private:
    asio::ip::tcp::endpoint local_;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
};

}  // namespace server
