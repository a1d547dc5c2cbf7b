// Socket and IP address text: what is accepted, and the one form written.

#include <gtest/gtest.h>

#include <string>

#include "net/address.h"

namespace {

// The views point at string literals, which live as long as the program, so the table owns no
// text.
struct SocketCase {
    std::string_view text;
    std::string_view written;  // "" when refused
};

// A port may have leading zeros and is read as decimal, so `080` is 80, but an IPv4 part such as
// `01` is refused. A scope of 0 is not written. `c000:201` holds the bytes 192, 0, 2 and 1, while
// a dotted tail without the `ffff` group turns into `102:304`. The numbers 65536 and 4294967296
// are one past the 16-bit port and the 32-bit scope.
const SocketCase kSockets[] = {
    {"127.0.0.1:9090", "127.0.0.1:9090"},
    {"0.0.0.0:0", "0.0.0.0:0"},
    {"255.255.255.255:65535", "255.255.255.255:65535"},
    {"1.2.3.4:080", "1.2.3.4:80"},
    {"[::]:443", "[::]:443"},
    {"[::1]:80", "[::1]:80"},
    {"[2001:DB8::1]:8080", "[2001:db8::1]:8080"},
    {"[fe80::1%2]:80", "[fe80::1%2]:80"},
    {"[fe80::1%0]:80", "[fe80::1]:80"},
    {"[::ffff:192.0.2.1]:80", "[::ffff:192.0.2.1]:80"},
    {"[::ffff:c000:201]:80", "[::ffff:192.0.2.1]:80"},
    {"[1:2:3:4:5:6:7:8]:1", "[1:2:3:4:5:6:7:8]:1"},
    {"[1:2:3:4:5:6:1.2.3.4]:1", "[1:2:3:4:5:6:102:304]:1"},
    // Refused.
    {"127.0.0.1", ""},
    {"localhost:80", ""},
    {"127.0.0.1:65536", ""},
    {"127.0.0.1:", ""},
    {"127.0.0.1:-1", ""},
    {"127.0.0.1:+80", ""},
    {" 127.0.0.1:80", ""},
    {"127.0.0.1:80 ", ""},
    {"127.000.0.1:80", ""},
    {"127.0.0.01:80", ""},
    {"256.0.0.1:80", ""},
    {"1.2.3:80", ""},
    {"::1:80", ""},
    {"[::1]", ""},
    {"[::1]80", ""},
    {"[::1%]:80", ""},
    {"[::1%x]:80", ""},
    {"[::1%4294967296]:80", ""},
    {"[1.2.3.4]:80", ""},
    {"[1:2:3:4:5:6:7:8:9]:80", ""},
    {"[1::2::3]:80", ""},
    {"[12345::]:80", ""},
    {"[1.2.3.4::]:80", ""},
    {"[::1.2.3.4.5]:80", ""},
    {"", ""},
};

TEST(SocketAddress, ParseAndWrite) {
    for (const SocketCase& c : kSockets) {
        SCOPED_TRACE(std::string(c.text));
        auto parsed = net::parse_socket_address(c.text);
        if (c.written.empty()) {
            EXPECT_FALSE(parsed);
            continue;
        }
        // Fatal because the following lines dereference the result.
        ASSERT_TRUE(parsed);
        EXPECT_EQ(net::to_string(*parsed), c.written);
        // The written form must read back to the same address, even where it differs from the
        // input.
        EXPECT_EQ(net::parse_socket_address(net::to_string(*parsed)), parsed);
    }
}

TEST(SocketAddress, EqualityIncludesScopeAndFlowLabel) {
    auto a = *net::parse_socket_address("[fe80::1%2]:80");
    auto b = *net::parse_socket_address("[fe80::1%3]:80");
    EXPECT_NE(a, b);
    b.scope_id = 2;
    EXPECT_EQ(a, b);
    b.flow_label = 7;
    EXPECT_NE(a, b);
    // The flow label has no place in the text, so two unequal addresses can be written alike; the
    // text cannot stand in for the comparison.
    EXPECT_EQ(net::to_string(b), "[fe80::1%2]:80");
    EXPECT_NE(*net::parse_socket_address("[::ffff:1.2.3.4]:80"), *net::parse_socket_address("1.2.3.4:80"));
}

// Same convention as `SocketCase`: an empty `written` means refused. Here brackets, ports and
// scopes are themselves grounds for refusal.
struct IpCase {
    std::string_view text;
    std::string_view written;
};

// RFC 5952: lower case, no leading zeros, the longest run of two or more zero groups (the first
// on a tie) as "::", mapped addresses in mixed form; other embedded IPv4 forms in hexadecimal.
const IpCase kIps[] = {
    {"::", "::"},
    {"::1", "::1"},
    {"::0.1.0.2", "::1:2"},
    {"::1:2", "::1:2"},
    {"0:0:0:0:0:0:0:1", "::1"},
    {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
    {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
    {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
    {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
    {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
    {"1::", "1::"},
    {"FFFF::ABCD", "ffff::abcd"},
    {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
    {"0:0:0:0:0:ffff:a00:1", "::ffff:10.0.0.1"},
    {"::ffff:0:10.0.0.1", "::ffff:0:a00:1"},
    {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
    {"fe80::", "fe80::"},
    {"10.0.0.1", "10.0.0.1"},
    {"0.0.0.0", "0.0.0.0"},
    {"1.2.3.04", ""},
    {"1.2.3", ""},
    {"[::1]", ""},
    {"fe80::1%2", ""},
    {"1.2.3.4:80", ""},
    {":::", ""},
    {"1:2:3:4:5:6:7", ""},
    {"::g", ""},
};

TEST(IpAddress, ParseAndWrite) {
    for (const IpCase& c : kIps) {
        SCOPED_TRACE(std::string(c.text));
        auto parsed = net::parse_ip_address(c.text);
        if (c.written.empty()) {
            EXPECT_FALSE(parsed);
            continue;
        }
        ASSERT_TRUE(parsed);
        EXPECT_EQ(net::to_string(*parsed), c.written);
        EXPECT_EQ(net::parse_ip_address(net::to_string(*parsed)), parsed);
    }
}

TEST(IpAddress, Classes) {
    EXPECT_TRUE(net::parse_ip_address("0.0.0.0")->is_unspecified());
    EXPECT_TRUE(net::parse_ip_address("::")->is_unspecified());
    EXPECT_TRUE(net::parse_ip_address("127.1.2.3")->is_loopback());
    EXPECT_TRUE(net::parse_ip_address("::1")->is_loopback());
    EXPECT_FALSE(net::parse_ip_address("::2")->is_loopback());
    EXPECT_TRUE(net::parse_ip_address("224.0.0.1")->is_multicast());
    EXPECT_TRUE(net::parse_ip_address("239.255.255.255")->is_multicast());
    // IPv4 multicast runs from 224 to 239 in the first part, so 240 is the first value beyond it.
    EXPECT_FALSE(net::parse_ip_address("240.0.0.1")->is_multicast());
    EXPECT_TRUE(net::parse_ip_address("ff02::1")->is_multicast());
    EXPECT_EQ(net::parse_ip_address("::ffff:192.0.2.1")->to_ipv4_mapped(), net::parse_ip_address("192.0.2.1"));
    // Without the `ffff` group the last four bytes are not a mapped address, even when written in
    // dotted form.
    EXPECT_FALSE(net::parse_ip_address("::192.0.2.1")->to_ipv4_mapped());
}

}  // namespace
