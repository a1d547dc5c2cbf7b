#pragma once
// The control block of one sendmsg: the source address a wildcard socket answers from, and the
// segment size when the kernel is to cut the data into datagrams (UDP_SEGMENT). Built for every
// send, so kept inline.

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "http3/address.h"

namespace http3 {

// Room for the largest control block a send carries.
inline constexpr std::size_t kSendControlSpace = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t));

// Fills the control block msg.msg_control points at (kSendControlSpace bytes, aligned for
// cmsghdr): IP_PKTINFO or IPV6_PKTINFO naming `local` when `wildcard` and `local` is known (an
// IPv4-mapped address goes out as IPv4), then UDP_SEGMENT when `segment` is not 0. Leaves
// msg_controllen at what it used, and msg_control null when that is nothing.
inline void fill_send_control(msghdr& msg, const Address& local, bool wildcard, std::size_t segment) {
    msg.msg_controllen = kSendControlSpace;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    std::size_t used = 0;
    const auto add = [&](int level, int type, const void* value, std::size_t size) {
        cm->cmsg_level = level;
        cm->cmsg_type = type;
        cm->cmsg_len = CMSG_LEN(size);
        std::memcpy(CMSG_DATA(cm), value, size);
        used += CMSG_SPACE(size);
        cm = CMSG_NXTHDR(&msg, cm);
    };
    if (wildcard && local.length != 0) {
        if (local.sa()->sa_family == AF_INET) {
            in_pktinfo info{};
            info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(local.sa())->sin_addr;
            add(IPPROTO_IP, IP_PKTINFO, &info, sizeof(info));
        } else {
            const auto* sa = reinterpret_cast<const sockaddr_in6*>(local.sa());
            const auto& a = sa->sin6_addr.s6_addr;
            const bool mapped =
                std::all_of(a, a + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xff && a[11] == 0xff;
            if (mapped) {
                in_pktinfo info{};
                std::memcpy(&info.ipi_spec_dst, &a[12], 4);
                add(IPPROTO_IP, IP_PKTINFO, &info, sizeof(info));
            } else {
                in6_pktinfo info{};
                info.ipi6_addr = sa->sin6_addr;
                add(IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof(info));
            }
        }
    }
    if (segment != 0) {
        const auto size = static_cast<std::uint16_t>(segment);
        add(SOL_UDP, UDP_SEGMENT, &size, sizeof(size));
    }
    msg.msg_controllen = used;
    if (used == 0) msg.msg_control = nullptr;
}

}  // namespace http3
