#pragma once
// IP and socket addresses as plain values, with their one text form: strict parsing of
// "a.b.c.d", "IPv6", "a.b.c.d:port" and "[IPv6%scope]:port", and RFC 5952 output.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

struct IpAddress {
    enum class Family : std::uint8_t { v4, v6 };

    Family family = Family::v4;
    // Network byte order; an IPv4 address uses the first four bytes, the rest stay zero.
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
    static IpAddress v6(const std::array<std::uint16_t, 8>& groups);

    bool is_v4() const { return family == Family::v4; }
    bool is_v6() const { return family == Family::v6; }
    // The eight 16-bit groups of an IPv6 address.
    std::array<std::uint16_t, 8> groups() const;

    bool is_unspecified() const;    // 0.0.0.0 or ::
    bool is_loopback() const;       // 127.0.0.0/8 or ::1
    bool is_multicast() const;      // 224.0.0.0/4 or ff00::/8
    // The IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
    std::optional<IpAddress> to_ipv4_mapped() const;

    friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;
    // IPv6 only; stay zero for IPv4.
    std::uint32_t flow_label = 0;
    std::uint32_t scope_id = 0;

    // Equal when family, address and port are equal and, for IPv6, flow label and scope id too.
    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Dotted-decimal IPv4 (four parts of 1..3 digits, no leading zeros, each at most 255) or IPv6
// text (hexadecimal groups of 1..4 digits, at most one "::", an optional trailing dotted IPv4
// part). Nothing else: no brackets, zone, port or surrounding blanks.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// "a.b.c.d:port" or "[IPv6]:port" with an optional decimal scope id "[IPv6%scope]:port".
// The port is decimal (leading zeros allowed) and at most 65535; a host name is refused.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// IPv4 as four decimal parts; IPv6 in RFC 5952 form: lower-case hexadecimal without leading
// zeros, the longest run of two or more zero groups (the first one on a tie) shortened to "::",
// and an IPv4-mapped address in its mixed form "::ffff:a.b.c.d".
std::string to_string(const IpAddress& address);

// "a.b.c.d:port"; "[IPv6]:port", with "%scope" inside the brackets when the scope id is not zero.
// The flow label is not written.
std::string to_string(const SocketAddress& address);

// The messages a refused text is reported with.
inline constexpr std::string_view kInvalidIpAddress = "invalid IP address syntax";
inline constexpr std::string_view kInvalidSocketAddress = "invalid socket address syntax";

}  // namespace net
