/*
 * Tests the ancillary data of UDP messages in both directions. For receiving, `Received` lays out
 * control messages in a buffer and read_local must extract the local address and the size of
 * coalesced segments. For sending, fill_send_control writes the messages, sent_controls decodes
 * them again and `describe` turns them into text for comparison. The order of the messages and the
 * presence of unrelated ones must not matter when receiving.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "http3/address.h"
#include "http3/receive_control.h"
#include "http3/send_control.h"
#include "net/address.h"
#include "unit/http3/quic_packets.h"

namespace {

using namespace http3_test;

// One control message: level, type and payload.
struct Control {
    int level;
    int type;
    std::vector<std::uint8_t> data;
};

// Copies the raw bytes of the value, so T must be trivially copyable and have exactly the type the
// kernel uses. A plain literal for UDP_GRO becomes an int, as Linux delivers it.
template <class T>
Control control(int level, int type, const T& value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    return Control{level, type, std::vector<std::uint8_t>(p, p + sizeof(T))};
}

// On receipt, ipi_addr holds the destination address from the packet's header. The other fields
// stay zero.
in_pktinfo v4_info(const char* ip) {
    in_pktinfo info{};
    (void)::inet_pton(AF_INET, ip, &info.ipi_addr);
    return info;
}

in6_pktinfo v6_info(const char* ip) {
    in6_pktinfo info{};
    (void)::inet_pton(AF_INET6, ip, &info.ipi6_addr);
    return info;
}

// A received message's control block as the kernel lays it out.
struct Received {
    // `msg` points into this object's own buffer, so a copy would still refer to the original's
    // bytes. The controls together must fit its 256 bytes, because the pointer from CMSG_NXTHDR is
    // not checked.
    explicit Received(const std::vector<Control>& controls) {
        msg.msg_control = buffer.data();
        // The whole buffer is offered at first, since the CMSG macros hand out a header only
        // within msg_controllen. It is cut down to the bytes used at the end.
        msg.msg_controllen = buffer.size();
        std::size_t used = 0;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        for (const Control& c : controls) {
            cm->cmsg_level = c.level;
            cm->cmsg_type = c.type;
            cm->cmsg_len = CMSG_LEN(c.data.size());
            std::memcpy(CMSG_DATA(cm), c.data.data(), c.data.size());
            // CMSG_LEN leaves out the padding after the payload and CMSG_SPACE includes it. On
            // 64-bit Linux a 4-byte segment size has length 20 but takes up 24 bytes.
            used += CMSG_SPACE(c.data.size());
            cm = CMSG_NXTHDR(&msg, cm);
        }
        msg.msg_controllen = used;
        if (used == 0) msg.msg_control = nullptr;
    }
    msghdr msg{};
    alignas(cmsghdr) std::array<std::uint8_t, 256> buffer{};
};

TEST(DatagramControl, ReadsTheLocalAddressAndTheCoalescedSegmentSize) {
    struct Case {
        const char* name;
        int family;
        std::vector<Control> controls;
        std::optional<std::string> local;  // as the connection sees it; none: not named
        // An IPv6 socket keeps even an IPv4 peer's local address in AF_INET6 form, while the text
        // in `local` shows it as plain IPv4.
        int local_family;
        std::size_t segment;
    };
    const Case cases[] = {
        {"nothing", AF_INET, {}, std::nullopt, 0, 0},
        {"IPv4", AF_INET, {control(IPPROTO_IP, IP_PKTINFO, v4_info("127.0.0.2"))}, "127.0.0.2:8443", AF_INET, 0},
        {"IPv4 on a dual-stack socket",
         AF_INET6,
         {control(IPPROTO_IP, IP_PKTINFO, v4_info("127.0.0.3"))},
         "127.0.0.3:8443",
         AF_INET6,
         0},
        {"IPv6", AF_INET6, {control(IPPROTO_IPV6, IPV6_PKTINFO, v6_info("::1"))}, "[::1]:8443", AF_INET6, 0},
        {"a coalesced train alone", AF_INET, {control(SOL_UDP, UDP_GRO, 1200)}, std::nullopt, 0, 1200},
        {"a coalesced train after the address",
         AF_INET6,
         {control(IPPROTO_IPV6, IPV6_PKTINFO, v6_info("fd00::5")), control(SOL_UDP, UDP_GRO, 1350)},
         "[fd00::5]:8443",
         AF_INET6,
         1350},
        {"a coalesced train before the address",
         AF_INET,
         {control(SOL_UDP, UDP_GRO, 1252), control(IPPROTO_IP, IP_PKTINFO, v4_info("10.0.0.1"))},
         "10.0.0.1:8443",
         AF_INET,
         1252},
        {"a zero segment size is no train", AF_INET, {control(SOL_UDP, UDP_GRO, 0)}, std::nullopt, 0, 0},
        {"another message is skipped",
         AF_INET,
         {control(SOL_SOCKET, SO_TIMESTAMP, timeval{}), control(IPPROTO_IP, IP_PKTINFO, v4_info("127.0.0.9"))},
         "127.0.0.9:8443",
         AF_INET,
         0},
    };
    for (const Case& c : cases) {
        Received received(c.controls);
        http3::Address local;
        std::size_t segment = 0;
        // The return value only says whether an address was found. The segment size is reported
        // separately, so a coalesced train without an address gives false and 1200.
        const bool found = http3::read_local(received.msg, c.family, local, 8443, segment);
        EXPECT_EQ(found, c.local.has_value()) << c.name;
        EXPECT_EQ(segment, c.segment) << c.name;
        if (!c.local || !found) continue;
        EXPECT_EQ(local.sa()->sa_family, c.local_family) << c.name;
        EXPECT_EQ(net::to_string(http3::to_socket_address(local)), *c.local) << c.name;
    }
}

// The control messages of a send, decoded back.
std::vector<Control> sent_controls(const msghdr& msg) {
    std::vector<Control> out;
    if (msg.msg_control == nullptr) return out;
    // The copy provides the non-const header that walking the messages needs. It still shares the
    // control buffer with the original.
    msghdr copy = msg;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&copy); cm != nullptr; cm = CMSG_NXTHDR(&copy, cm)) {
        // Takes the header off the length to get the payload without padding: a 2-byte segment
        // size has length 18 on 64-bit Linux, and 18 - 16 = 2.
        const std::size_t size = cm->cmsg_len - CMSG_LEN(0);
        out.push_back(
            Control{cm->cmsg_level, cm->cmsg_type, std::vector<std::uint8_t>(CMSG_DATA(cm), CMSG_DATA(cm) + size)});
    }
    return out;
}

std::string describe(const std::vector<Control>& controls) {
    std::string out;
    for (const Control& c : controls) {
        if (!out.empty()) out += " ";
        char text[INET6_ADDRSTRLEN] = {};
        if (c.level == IPPROTO_IP && c.type == IP_PKTINFO) {
            in_pktinfo info;
            // Copied out with memcpy because the byte vector promises no alignment for the
            // structure.
            std::memcpy(&info, c.data.data(), sizeof(info));
            // When sending, the IPv4 source address is taken from ipi_spec_dst, not from the
            // ipi_addr used on receipt. IPv6 has one field for both directions.
            out += std::string("from ") + ::inet_ntop(AF_INET, &info.ipi_spec_dst, text, sizeof(text));
        } else if (c.level == IPPROTO_IPV6 && c.type == IPV6_PKTINFO) {
            in6_pktinfo info;
            std::memcpy(&info, c.data.data(), sizeof(info));
            // UDP_SEGMENT takes a 16-bit value, so a payload of another size is reported as
            // unexpected.
            out += std::string("from ") + ::inet_ntop(AF_INET6, &info.ipi6_addr, text, sizeof(text));
        } else if (c.level == SOL_UDP && c.type == UDP_SEGMENT && c.data.size() == sizeof(std::uint16_t)) {
            std::uint16_t size;
            std::memcpy(&size, c.data.data(), sizeof(size));
            out += "segment " + std::to_string(size);
        } else {
            out += "unexpected";
        }
    }
    return out;
}

TEST(DatagramControl, ASendNamesItsSourceOnAWildcardSocketAndItsSegmentSize) {
    struct Case {
        const char* name;
        http3::Address local;
        bool wildcard;
        std::size_t segment;
        std::string controls;
    };
    // The source is named only on a wildcard socket with a known local address. An IPv4-mapped one
    // has to be sent as an IPv4 message, which is why it prints without the ::ffff: prefix.
    const Case cases[] = {
        {"a socket on one address", v4_address("127.0.0.2", 443), false, 0, ""},
        {"a socket on one address, segmented", v4_address("127.0.0.2", 443), false, 1200, "segment 1200"},
        {"a wildcard socket, local address unknown", http3::Address{}, true, 0, ""},
        {"a wildcard socket, IPv4", v4_address("127.0.0.2", 443), true, 0, "from 127.0.0.2"},
        {"a wildcard socket, IPv4-mapped", v6_address("::ffff:127.0.0.3", 443), true, 0, "from 127.0.0.3"},
        {"a wildcard socket, IPv6", v6_address("::1", 443), true, 0, "from ::1"},
        {"a wildcard socket, IPv6, segmented", v6_address("fd00::7", 443), true, 1452, "from fd00::7 segment 1452"},
    };
    for (const Case& c : cases) {
        msghdr msg{};
        // Sized by the library's own constant, so the row with both an IPv6 source and a segment
        // size also shows that the two fit.
        alignas(cmsghdr) std::array<std::uint8_t, http3::kSendControlSpace> buffer{};
        msg.msg_control = buffer.data();
        http3::fill_send_control(msg, c.local, c.wildcard, c.segment);
        EXPECT_EQ(describe(sent_controls(msg)), c.controls) << c.name;
        // The pointer was set before the call, so fill_send_control itself must reset it when it
        // writes no message.
        if (c.controls.empty()) {
            EXPECT_EQ(msg.msg_control, nullptr) << c.name;
            EXPECT_EQ(msg.msg_controllen, 0u) << c.name;
        }
    }
}

}  // namespace
