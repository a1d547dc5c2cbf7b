#include "http3/udp_socket.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace http3 {

using udp = boost::asio::ip::udp;

// SO_REUSEPORT lets any socket of the same user join the group: a socket without it tries the
// address first, and fails while anything else is bound there.
base::Status probe_free(const udp::endpoint& at) {
    const base::UniqueFd fd(::socket(at.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return base::fail("{}", std::strerror(errno));
    if (at.protocol() == udp::v6()) {
        const int off = 0;
        (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    }
    if (::bind(fd.get(), at.data(), static_cast<socklen_t>(at.size())) != 0)
        return base::fail("{}", std::strerror(errno));
    return {};
}

base::Result<base::UniqueFd> open_socket(const udp::endpoint& at) {
    const int family = at.protocol().family();
    base::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return base::fail("{}", std::strerror(errno));
    const int on = 1;
    const int off = 0;
#if defined(SO_REUSEPORT_LB)
    const int reuse = SO_REUSEPORT_LB;
#else
    const int reuse = SO_REUSEPORT;
#endif
    if (::setsockopt(fd.get(), SOL_SOCKET, reuse, &on, sizeof(on)) != 0) return base::fail("{}", std::strerror(errno));
    if (family == AF_INET6) {
        (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof(on));
    }
    (void)::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
    // Trains of datagrams may arrive as one (each message then says their size); where the
    // kernel does not offer it, datagrams arrive one by one.
    (void)::setsockopt(fd.get(), SOL_UDP, UDP_GRO, &on, sizeof(on));
    // Datagrams are never fragmented: a path MTU probe too large for the path is lost, as
    // discovery expects, instead of arriving in pieces.
    const int dont_fragment = IP_PMTUDISC_DO;
    (void)::setsockopt(fd.get(), IPPROTO_IP, IP_MTU_DISCOVER, &dont_fragment, sizeof(dont_fragment));
    if (family == AF_INET6) {
        const int v6_dont_fragment = IPV6_PMTUDISC_DO;
        (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6_dont_fragment, sizeof(v6_dont_fragment));
    }
    if (::bind(fd.get(), at.data(), static_cast<socklen_t>(at.size())) != 0)
        return base::fail("{}", std::strerror(errno));
    return fd;
}

}  // namespace http3
