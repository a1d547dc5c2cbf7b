/*
 * Runs http3::advertise over a table of listener bindings, local addresses and TLS flags, and
 * compares the alt-svc fields left in the headers. The first TLS binding that matches the
 * request's local address and port decides alone, even if it has no HTTP/3 record. Without a
 * match, a record, TLS or a local address, no alt-svc field may remain.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http3/advertise.h"
#include "net/address.h"
#include "unit/http3/bindings.h"

namespace {

// Dereferences the parse result unchecked, so the text must be a valid address with a port.
net::SocketAddress addr(std::string_view text) { return *net::parse_socket_address(text); }

using http3_test::binding;

struct Case {
    const char* name;
    http3::ListenerTable bindings;
    std::optional<std::string> local;  // none: the request carries no local address
    bool tls;
    std::string expected;  // empty: no alt-svc at all
};

TEST(Advertise, TheFirstMatchingBindingDecides) {
    const std::vector<Case> cases = {
        {"record on the port", {binding("127.0.0.1:8443", 86400)}, "127.0.0.1:8443", true, "h3=\":8443\"; ma=86400"},
        {"default lifetime", {binding("0.0.0.0:443", 3600)}, "192.0.2.1:443", true, "h3=\":443\"; ma=3600"},
        {"lifetime 0", {binding("0.0.0.0:443", 0)}, "192.0.2.1:443", true, "h3=\":443\"; ma=0"},
        {"cleartext request", {binding("0.0.0.0:443", 60)}, "192.0.2.1:443", false, ""},
        {"no local address", {binding("0.0.0.0:443", 60)}, std::nullopt, true, ""},
        {"other port", {binding("0.0.0.0:443", 60)}, "192.0.2.1:8443", true, ""},
        {"other address", {binding("192.0.2.9:443", 60)}, "192.0.2.1:443", true, ""},
        {"first match has no record",
         {binding("127.0.0.1:8443", std::nullopt), binding("0.0.0.0:8443", 60)},
         "127.0.0.1:8443",
         true,
         ""},
        {"a non-matching binding without a record is passed over",
         {binding("127.0.0.2:8443", std::nullopt), binding("0.0.0.0:8443", 60)},
         "127.0.0.1:8443",
         true,
         "h3=\":8443\"; ma=60"},
        {"a cleartext binding on the port is not a match",
         {binding("0.0.0.0:8443", std::nullopt, false), binding("0.0.0.0:8443", 60)},
         "127.0.0.1:8443",
         true,
         "h3=\":8443\"; ma=60"},
        {"only the first of two records counts",
         {binding("127.0.0.1:8443", 10), binding("0.0.0.0:8443", 20)},
         "127.0.0.1:8443",
         true,
         "h3=\":8443\"; ma=10"},
        {"IPv6 wildcard takes an IPv4 address", {binding("[::]:443", 60)}, "192.0.2.1:443", true, "h3=\":443\"; ma=60"},
        {"IPv6 wildcard takes an IPv6 address",
         {binding("[::]:443", 60)},
         "[2001:db8::1]:443",
         true,
         "h3=\":443\"; ma=60"},
        {"IPv4-mapped local address",
         {binding("127.0.0.1:443", 60)},
         "[::ffff:127.0.0.1]:443",
         true,
         "h3=\":443\"; ma=60"},
        {"no bindings", {}, "127.0.0.1:443", true, ""},
    };
    for (const Case& c : cases) {
        http::Headers h;
        // Two older values in different letter case are planted first, so the checks below also
        // prove that advertise removes them, whether or not it adds its own.
        h.append("alt-svc", "h2=\":1\"");
        h.append("Alt-Svc", "clear");
        std::optional<net::SocketAddress> local;
        if (c.local) local = addr(*c.local);
        // A null pointer stands for a request without a local address.
        http3::advertise(h, local ? &*local : nullptr, c.tls, c.bindings);
        if (c.expected.empty()) {
            EXPECT_FALSE(h.get("alt-svc")) << c.name;
        } else {
            EXPECT_EQ(h.get_all("alt-svc"), std::vector<std::string_view>{c.expected}) << c.name;
        }
    }
}

}  // namespace
