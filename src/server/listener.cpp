#include "server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/detail/socket_option.hpp>

#include "base/unique_fd.h"
#include "net/asio.h"

namespace server {

namespace {

// FreeBSD balances only with SO_REUSEPORT_LB; Linux balances with SO_REUSEPORT.
#if defined(SO_REUSEPORT_LB)
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT_LB>;
#else
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
#endif

// SO_REUSEPORT lets any process of the same user join a listening group, and the kernel would then
// split connections between two unrelated servers. Before the group is bound, a socket without
// it tries the address: the bind fails while any other socket listens there (with or without
// SO_REUSEPORT, on the same address or a wildcard covering it), so a second server refuses to start
// instead of sharing the port. SO_REUSEADDR keeps connections in TIME_WAIT from blocking it.
boost::system::error_code probe_free(const asio::ip::tcp::endpoint& at) {
    const base::UniqueFd fd(::socket(at.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return {errno, boost::system::system_category()};
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::bind(fd.get(), at.data(), static_cast<socklen_t>(at.size())) != 0) {
        return {errno, boost::system::system_category()};
    }
    return {};
}

// The system's text under a line that names the address. The serving process validates its
// listeners against each other before binding any, so an address in use is another process's.
base::Error bind_error(const asio::ip::tcp::endpoint& at, const boost::system::error_code& ec) {
    const std::string address = net::to_string(to_socket_address(at));
    base::Error error(ec.message());
    if (ec == boost::system::errc::address_in_use) {
        return std::move(error).context("another process already listens on {}", address);
    }
    return std::move(error).context("cannot listen on {}", address);
}

}  // namespace

net::SocketAddress to_socket_address(const asio::ip::tcp::endpoint& endpoint) {
    net::SocketAddress out;
    out.port = endpoint.port();
    const auto address = endpoint.address();
    out.ip = net::from_asio(address);
    if (address.is_v6()) {
        out.scope_id = static_cast<std::uint32_t>(address.to_v6().scope_id());
        const auto* raw = reinterpret_cast<const sockaddr_in6*>(endpoint.data());
        out.flow_label = ntohl(raw->sin6_flowinfo);
    }
    return out;
}

base::Result<Listener> Listener::bind(Workers& workers, const asio::ip::tcp::endpoint& address, int backlog) {
    Listener out;
    asio::ip::tcp::endpoint at = address;
    if (at.port() != 0) {
        if (const auto ec = probe_free(at)) return base::fail(bind_error(at, ec));
    }
    for (std::size_t i = 0; i < workers.size(); ++i) {
        auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(workers.context(i));
        boost::system::error_code ec;
        acceptor->open(at.protocol(), ec);
        if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor->set_option(ReusePort(true), ec);
        if (!ec) acceptor->bind(at, ec);
        if (!ec) acceptor->listen(backlog, ec);
        if (ec) return base::fail(bind_error(at, ec));
        if (i == 0) {
            at = acceptor->local_endpoint(ec);
            if (ec) return base::fail(ec.message());
            out.local_ = at;
        }
        out.acceptors_.push_back(std::move(acceptor));
    }
    return out;
}

}  // namespace server
