#pragma once
// What the control block of a received datagram says: the local address it arrived on (the
// socket asks for IP_PKTINFO and IPV6_RECVPKTINFO) and, for a train of datagrams the kernel
// coalesced (UDP_GRO), the size of each. Read for every datagram, so kept inline.

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "http3/address.h"

namespace http3 {

inline void set_v6(Address& out, const in6_addr& ip, std::uint16_t port) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = ip;
    std::memcpy(&out.storage, &sa, sizeof(sa));
    out.length = sizeof(sa);
}

// The local address a datagram arrived on, with `port` (false: the message names none), and
// the size of each datagram in a coalesced train (left alone: one datagram). A socket of
// `family` AF_INET6 sees an IPv4 destination as an IPv4-mapped address.
inline bool read_local(msghdr& msg, int family, Address& local, std::uint16_t port, std::size_t& segment) {
    bool found = false;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
            if (size > 0) segment = static_cast<std::size_t>(size);
            continue;
        }
        if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(cm), sizeof(info));
            if (family == AF_INET6) {
                // An IPv4 packet on a dual-stack socket: its address as the socket sees it.
                in6_addr mapped{};
                mapped.s6_addr[10] = 0xff;
                mapped.s6_addr[11] = 0xff;
                std::memcpy(&mapped.s6_addr[12], &info.ipi_addr, 4);
                set_v6(local, mapped, port);
            } else {
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_port = htons(port);
                sa.sin_addr = info.ipi_addr;
                std::memcpy(&local.storage, &sa, sizeof(sa));
                local.length = sizeof(sa);
            }
            found = true;
            continue;
        }
        if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(cm), sizeof(info));
            set_v6(local, info.ipi6_addr, port);
            found = true;
        }
    }
    return found;
}

}  // namespace http3
