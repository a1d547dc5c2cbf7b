/*
 * Drives AddressPolicy from creation to verdict without opening a connection to a backend. A test
 * builds a backend description, turns it into a policy with create(), adds the gateway's own
 * listeners and the machine's interface addresses with with_listeners(), and then asks check()
 * about a single resolved address. Creation rejects malformed input, while check() combines
 * address class, CIDR allowlist and the guard against proxying back into the gateway itself. The
 * with_ calls hand back a policy, so the tests go on with the returned value.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/config/ip_policy.h"
#include "upstream/address_policy.h"

namespace {

using upstream::AddressPolicy;

// Dereferences the parse result unchecked, as sock() does, so both take only well-formed literals.
net::IpAddress ip(std::string_view text) { return *net::parse_ip_address(text); }
net::SocketAddress sock(std::string_view text) { return *net::parse_socket_address(text); }

// The defaults are the strict end: no private addresses, listener risk not accepted and no
// allowlist. A row therefore spells out just the permissions it is about.
vhost::Backend backend(std::string url, bool allow_private = false, bool accept_risk = false,
                       std::vector<std::string> allowlist = {}) {
    vhost::Backend b;
    b.id = "b";
    b.url = std::move(url);
    b.allow_private = allow_private;
    b.accept_local_listener_risk = accept_risk;
    b.address_allowlist = std::move(allowlist);
    return b;
}

// The admin listener defaults to port 9090, so even a caller that names just a proxy address gets
// a policy guarding two sockets.
config::ValidationPolicy listeners(std::string proxy, std::string admin = "127.0.0.1:9090") {
    config::ValidationPolicy p;
    p.proxy_listen = sock(proxy);
    p.admin_listen = sock(admin);
    return p;
}

TEST(AddressPolicyCreate, AllowlistLimits) {
    // The entries are identical, which shows that the limit counts entries and not distinct
    // networks: 32 copies pass and the 33rd fails.
    std::vector<std::string> entries(32, "10.0.0.0/8");
    EXPECT_TRUE(AddressPolicy::create(backend("http://a.example", false, false, entries)));
    entries.push_back("10.0.0.0/8");
    auto too_many = AddressPolicy::create(backend("http://a.example", false, false, entries));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().message(), "at most 32 backend CIDR allowlist entries");

    // No CIDR text reaches 64 bytes: a 64-byte entry gets the parser's error, 65 the size error.
    auto long64 = AddressPolicy::create(backend("http://a.example", false, false, {std::string(61, '1') + "/32"}));
    ASSERT_FALSE(long64);
    EXPECT_EQ(long64.error().message(), "invalid backend CIDR allowlist entry");
    // 62 digits plus the three bytes of "/32" make 65, one past the length limit; the entry above
    // stops at 64 and so still reaches the parser.
    auto long65 = AddressPolicy::create(backend("http://a.example", false, false, {std::string(62, '1') + "/32"}));
    ASSERT_FALSE(long65);
    EXPECT_EQ(long65.error().message(), "CIDR is too long");

    // A bare address is no CIDR entry: the prefix length is required, even for a single host.
    EXPECT_FALSE(AddressPolicy::create(backend("http://a.example", false, false, {"10.0.0.0"})));
    EXPECT_FALSE(AddressPolicy::create(backend("not a url")));
}

struct CheckCase {
    const char* name;
    // Its URL supplies the port that is compared with the listeners, since check() receives an
    // address without one.
    vhost::Backend backend;
    config::ValidationPolicy listeners;
    std::vector<std::string> interfaces;
    const char* address;
    // Empty: accepted; else the start of the refusal.
    std::string refusal;
};

TEST(AddressPolicyCheck, Table) {
    // Ends at the opening bracket so that a row can append "address:port via listener)" for an
    // exact pair, or use it alone when just the kind of refusal matters.
    const std::string listener_text = "backend resolves to a local ZelGate listener (";
    const std::vector<CheckCase> cases = {
        {"public address", backend("http://a.example"), listeners("127.0.0.1:8080"), {}, "93.184.216.34", ""},
        {"loopback needs allow_private",
         backend("http://127.0.0.1:3000"),
         listeners("127.0.0.1:8080"),
         {},
         "127.0.0.1",
         "?"},
        {"loopback backend on another port",
         backend("http://127.0.0.1:3000", true),
         listeners("127.0.0.1:8080"),
         {},
         "127.0.0.1",
         ""},
        {"own listener refused even with allow_private",
         backend("http://127.0.0.1:8080", true),
         listeners("127.0.0.1:8080"),
         {},
         "127.0.0.1",
         listener_text + "127.0.0.1:8080 via 127.0.0.1:8080)"},
        {"any loopback meets a loopback listener",
         backend("http://127.0.0.2:8080", true),
         listeners("127.0.0.1:8080"),
         {},
         "127.0.0.2",
         listener_text + "127.0.0.2:8080 via 127.0.0.1:8080)"},
        {"own listener with both flags",
         backend("http://127.0.0.1:8080", true, true),
         listeners("127.0.0.1:8080"),
         {},
         "127.0.0.1",
         ""},
        {"administration listener is guarded too",
         backend("http://127.0.0.1:9090", true),
         listeners("127.0.0.1:8080", "127.0.0.1:9090"),
         {},
         "127.0.0.1",
         listener_text},
        {"wildcard listener and a LAN address of this machine",
         backend("http://192.168.7.10:8080", true),
         listeners("0.0.0.0:8080"),
         {"192.168.7.10"},
         "192.168.7.10",
         listener_text},
        {"same LAN address on another port",
         backend("http://192.168.7.10:8081", true),
         listeners("0.0.0.0:8080"),
         {"192.168.7.10"},
         "192.168.7.10",
         ""},
        {"wildcard listener, another host's address",
         backend("http://192.168.7.11:8080", true),
         listeners("0.0.0.0:8080"),
         {"192.168.7.10"},
         "192.168.7.11",
         ""},
        {"mapped IPv6 judged as IPv4 by ranges",
         backend("http://a.example"),
         listeners("127.0.0.1:8080"),
         {},
         "::ffff:10.1.2.3",
         "?"},
        {"mapped IPv6 judged as IPv4 by the allowlist",
         backend("http://a.example", true, false, {"10.0.0.0/8"}),
         listeners("127.0.0.1:8080"),
         {},
         "::ffff:10.1.2.3",
         ""},
        {"IPv6 never matches an IPv4 entry",
         backend("http://a.example", false, false, {"0.0.0.0/0"}),
         listeners("127.0.0.1:8080"),
         {},
         "2606:4700::1111",
         "backend address is outside its CIDR allowlist"},
        {"IPv4 never matches an IPv6 entry",
         backend("http://a.example", false, false, {"::/0"}),
         listeners("127.0.0.1:8080"),
         {},
         "93.184.216.34",
         "backend address is outside its CIDR allowlist"},
        {"allowlist does not open the own listener",
         backend("http://127.0.0.1:8080", true, false, {"127.0.0.0/8"}),
         listeners("127.0.0.1:8080"),
         {},
         "127.0.0.1",
         listener_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto created = AddressPolicy::create(c.backend);
        ASSERT_TRUE(created) << created.error().joined();
        std::vector<net::IpAddress> interfaces;
        for (const auto& i : c.interfaces) interfaces.push_back(ip(i));
        // An empty vector still counts as a known interface list; the bind test further down needs
        // std::nullopt instead.
        const AddressPolicy policy = created->with_listeners(c.listeners, interfaces);
        auto checked = policy.check(ip(c.address));
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked) << checked.error().joined();
        } else {
            ASSERT_FALSE(checked);
            // "?" marks rows that must be refused but whose wording is left open.
            if (c.refusal != "?") {
                EXPECT_TRUE(checked.error().message().starts_with(c.refusal)) << checked.error().message();
            }
        }
    }
}

TEST(AddressPolicyCheck, UnreadableInterfacesFallBackToABindTest) {
    // The loopback address is bindable, so with a wildcard listener it counts as local even
    // without an interface list; 192.0.2.x is never bindable here but is refused by its class.
    auto created = AddressPolicy::create(backend("http://10.0.0.1:8080", true));
    ASSERT_TRUE(created);
    const AddressPolicy policy = created->with_listeners(listeners("0.0.0.0:8080"), std::nullopt);
    EXPECT_FALSE(policy.check(ip("127.0.0.1")));
    const auto own = upstream::read_interface_addresses();
    ASSERT_TRUE(own);
    for (const auto& address : *own) {
        // Loopback was checked above, IPv6 is outside the IPv4 wildcard, and an address refused by
        // its class even with allow_private would fail with another message. On a machine with no
        // other address the loop checks nothing.
        if (address.is_loopback() || !address.is_v4() || !config::ip_policy(address, true)) continue;
        // A machine address on the listener's port is refused through the bind test.
        auto checked = policy.check(address);
        ASSERT_FALSE(checked) << net::to_string(address);
        EXPECT_NE(checked.error().message().find("local ZelGate listener"), std::string::npos);
    }
}

TEST(AddressPolicyBindings, SortedWithoutDuplicates) {
    auto created = AddressPolicy::create(backend("http://127.0.0.1:7000", true));
    ASSERT_TRUE(created);
    const std::vector<net::SocketAddress> extra = {sock("127.0.0.1:7000"), sock("127.0.0.1:8080"),
                                                   sock("127.0.0.1:7000")};
    const AddressPolicy policy =
        created->with_listeners(listeners("127.0.0.1:8080"), std::vector<net::IpAddress>{}).with_bindings(extra);
    // Two configured listeners plus three extra bindings make five entries; the second 7000 and
    // the second 8080 collapse, leaving three.
    EXPECT_EQ(policy.listeners().size(), 3u);  // 127.0.0.1:7000, :8080, :9090
    // Neither configured listener uses the backend's port 7000, so this refusal can come only from
    // the bindings added afterwards.
    EXPECT_FALSE(policy.check(ip("127.0.0.1")));
}

}  // namespace
