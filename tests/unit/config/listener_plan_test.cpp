// Socket overlap, binding matches, frontend resolution and the listener plan with its conflict
// messages.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/config/listener_plan.h"
#include "model/vhost/socket_overlap.h"
#include "unit/config/records.h"

namespace {

// A bad literal is recorded as a failure, and a default address is returned so that the calling
// test can run on.
net::SocketAddress addr(std::string_view text) {
    auto parsed = net::parse_socket_address(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(net::SocketAddress{});
}

// A TLS binding gets default HTTP/3 settings, so two plain calls with tls set agree on their
// limits. Tests that need a difference change the returned copy.
vhost::Listener binding(std::string_view address, bool tls = false) {
    vhost::Listener out = test_records::socket(address, tls);
    if (tls) out.http3 = http3::Settings{};
    return out;
}

// The derived name makes the labels in conflict messages predictable: id "a" is shown as [listener
// 'a' (N-a)]. Additional addresses extend the one binding and carry no protocol settings of their
// own.
settings::NamedListener named(std::string id, vhost::Listener b, std::vector<std::string_view> more = {}) {
    settings::NamedListener out;
    out.id = id;
    out.name = "N-" + id;
    out.binding = std::move(b);
    for (auto a : more) out.additional_addresses.push_back(addr(a));
    return out;
}

// Port 9090 is thereby taken by administration, so the other listeners in these tests keep off it.
const config::ValidationPolicy kPolicy = test_records::policy_with_admin("127.0.0.1:9090");

// An empty string means the plan was built, which lets one comparison cover both success and the
// exact message.
std::string plan_error(const config::Config& document) {
    auto plan = config::listener_plan(document, kPolicy);
    return plan ? "" : plan.error().message();
}

std::vector<std::string> plan_text(const config::Config& document) {
    auto plan = config::listener_plan(document, kPolicy);
    EXPECT_TRUE(plan) << plan.error().message();
    std::vector<std::string> out;
    // The expectation above does not stop the function, so this return prevents a failed plan from
    // being dereferenced.
    if (!plan) return out;
    for (const auto& s : *plan) {
        out.push_back(net::to_string(s.address) + (s.tls ? " tls" : "") + (s.http2 ? " h2" : "") +
                      (s.h2c ? " h2c" : "") + (s.http3 ? " h3" : ""));
    }
    return out;
}

config::Config with_listeners(std::vector<settings::NamedListener> listeners) {
    config::Config document;
    document.listeners.endpoints = std::move(listeners);
    return document;
}

TEST(SocketOverlap, Table) {
    const struct {
        const char* a;
        const char* b;
        bool overlap;
    } cases[] = {
        {"192.0.2.1:80", "192.0.2.1:80", true},     {"192.0.2.1:80", "192.0.2.1:81", false},
        {"192.0.2.1:80", "192.0.2.2:80", false},    {"192.0.2.1:80", "[::ffff:192.0.2.1]:80", true},
        {"0.0.0.0:80", "192.0.2.1:80", true},       {"0.0.0.0:80", "[2001:db8::1]:80", false},
        {"[::]:80", "192.0.2.1:80", true},          {"[::]:80", "0.0.0.0:80", true},
        {"[::]:80", "[2001:db8::1]:80", true},      {"[2001:db8::1]:80", "[2001:db8::2]:80", false},
        {"[fe80::1%1]:80", "[fe80::1%2]:80", true}, {"[::ffff:0.0.0.0]:80", "192.0.2.1:80", true},
    };
    for (const auto& c : cases) {
        // Both argument orders are tried because the relation must be symmetric; the plan may meet
        // the wildcard before or after the specific address.
        EXPECT_EQ(vhost::socket_overlap(addr(c.a), addr(c.b)), c.overlap) << c.a << " " << c.b;
        EXPECT_EQ(vhost::socket_overlap(addr(c.b), addr(c.a)), c.overlap) << c.b << " " << c.a;
    }
}

TEST(ListenerMatches, Table) {
    // Matching asks whether a connection accepted on a local address belongs to a binding, so
    // unlike overlap it has a direction and also compares the TLS flag. Scope ids count here: a
    // binding with %2 refuses %3, even when it is the wildcard [::%2], while a binding without a
    // scope accepts a connection that has one.
    const struct {
        const char* bound;
        bool bound_tls;
        const char* local;
        bool tls;
        bool matches;
    } cases[] = {
        {"0.0.0.0:443", true, "192.0.2.1:443", true, true},
        {"0.0.0.0:443", true, "192.0.2.1:443", false, false},
        {"0.0.0.0:443", true, "[2001:db8::1]:443", true, false},
        {"[::]:443", true, "[2001:db8::1]:443", true, true},
        {"[::]:443", true, "192.0.2.1:443", true, true},
        {"192.0.2.1:443", false, "192.0.2.1:444", false, false},
        {"192.0.2.1:443", false, "192.0.2.2:443", false, false},
        {"192.0.2.1:443", false, "[::ffff:192.0.2.1]:443", false, true},
        {"0.0.0.0:443", false, "[::ffff:192.0.2.1]:443", false, true},
        {"[fe80::1%2]:80", false, "[fe80::1%2]:80", false, true},
        {"[fe80::1%2]:80", false, "[fe80::1%3]:80", false, false},
        {"[fe80::1]:80", false, "[fe80::1%3]:80", false, true},
        {"[::%2]:80", false, "[2001:db8::1%3]:80", false, false},
    };
    for (const auto& c : cases) {
        vhost::Listener b = test_records::socket(c.bound, c.bound_tls);
        EXPECT_EQ(vhost::listener_matches(b, addr(c.local), c.tls), c.matches) << c.bound << " " << c.local;
    }
}

TEST(ResolveFrontend, OrderDisabledAndErrors) {
    // "a" brings two addresses, and "same" repeats the first of them under another id, which sets
    // up the duplicate that shows only after resolution.
    std::vector<settings::NamedListener> listeners = {
        named("a", binding("127.0.0.1:80"), {"127.0.0.2:80"}),
        named("b", binding("127.0.0.1:443", true)),
        named("off", binding("127.0.0.1:81")),
        named("same", binding("127.0.0.1:80")),
    };
    listeners[2].enabled = false;
    const auto resolve = [&](std::vector<std::string> ids) {
        return config::resolve_frontend(test_records::frontend({}, std::move(ids)), listeners);
    };
    // The result follows the order of the ids in the frontend, not the order of declaration. "b"
    // gives one binding, then "a" gives its main address and its additional one, three in all.
    auto both = resolve({"b", "a"});
    ASSERT_TRUE(both);
    ASSERT_EQ(both->size(), 3u);
    EXPECT_EQ((*both)[0], listeners[1].binding);
    EXPECT_EQ(net::to_string((*both)[1].address), "127.0.0.1:80");
    EXPECT_EQ(net::to_string((*both)[2].address), "127.0.0.2:80");

    // Selecting nothing, or only a disabled listener, is a success with an empty list and not an
    // error.
    EXPECT_TRUE(resolve({}).value().empty());
    EXPECT_TRUE(resolve({"off"}).value().empty());
    EXPECT_EQ(resolve({"a", "a"}).error().message(), "duplicate named listener reference");
    // Ids are compared with case, so "A" does not find "a".
    EXPECT_EQ(resolve({"A"}).error().message(), "unknown named listener: A");
    EXPECT_EQ(resolve({"a", "same"}).error().message(), "duplicate resolved frontend binding");
    EXPECT_EQ(config::resolve_frontend(test_records::frontend({}, {"x"}), {}).error().message(),
              "unknown named listener: x");
}

TEST(ListenerPlan, MergesAndSorts) {
    // Nothing declared, or only a disabled listener: no socket.
    EXPECT_TRUE(plan_text(config::Config{}).empty());
    auto off = with_listeners({named("a", binding("127.0.0.1:80"))});
    off.listeners.endpoints[0].enabled = false;
    EXPECT_TRUE(plan_text(off).empty());

    // A listener no host selects still gets its socket; the wildcard covers, in either order.
    EXPECT_EQ(plan_text(with_listeners({named("w", binding("0.0.0.0:80")), named("s", binding("192.0.2.10:80"))})),
              std::vector<std::string>{"0.0.0.0:80"});
    // The same pair reversed: here the wildcard arrives second and has to replace the specific
    // socket already collected.
    EXPECT_EQ(plan_text(with_listeners({named("s", binding("192.0.2.10:80")), named("w", binding("0.0.0.0:80"))})),
              std::vector<std::string>{"0.0.0.0:80"});
    // IPv4 and a specific IPv6 address on one port are two sockets; IPv4 sorts first.
    EXPECT_EQ(plan_text(with_listeners(
                  {named("six", binding("[2001:db8::1]:443", true)), named("four", binding("0.0.0.0:443", true))})),
              (std::vector<std::string>{"0.0.0.0:443 tls h2 h3", "[2001:db8::1]:443 tls h2 h3"}));
    // Cleartext sockets that differ only in HTTP/2 are one socket (HTTP/2 is off without TLS).
    auto h2 = binding("127.0.0.1:80");
    auto no_h2 = binding("127.0.0.1:80");
    // The flag differs between the two listeners, yet neither the merge nor the printed plan may
    // show it.
    no_h2.http2 = false;
    EXPECT_EQ(plan_text(with_listeners({named("a", h2), named("b", no_h2)})), std::vector<std::string>{"127.0.0.1:80"});
    // Sorted by address, then port.
    EXPECT_EQ(plan_text(with_listeners({named("c", binding("127.0.0.2:80")), named("b", binding("127.0.0.1:90")),
                                        named("a", binding("127.0.0.1:80"))})),
              (std::vector<std::string>{"127.0.0.1:80", "127.0.0.1:90", "127.0.0.2:80"}));
}

TEST(ListenerPlan, HostsAddTheirBindingsOnlyWhenEnabled) {
    auto document = with_listeners({named("web", binding("127.0.0.1:80"))});
    using test_records::frontend;
    document.vhosts.push_back(test_records::vhost_on("v", frontend({"a.test"}, {"web"})));
    document.redirects.push_back(test_records::redirect_on("r", frontend({"b.test"}, {"web"})));
    document.not_found_hosts.push_back(test_records::not_found_on("n", frontend({"c.test"}, {"web"})));
    // Three hosts of different kinds select the same listener, and the plan must still hold a
    // single socket.
    EXPECT_EQ(plan_text(document), std::vector<std::string>{"127.0.0.1:80"});

    // A disabled host is not resolved, so its unknown id does not matter.
    document.vhosts.push_back(test_records::vhost_on("w", frontend({"d.test"}, {"nowhere"})));
    // The host is switched off after being added, so the enabled flag is the only thing that keeps
    // the id "nowhere" from failing the plan.
    document.vhosts.back().enabled = false;
    EXPECT_EQ(plan_error(document), "");
    // The same unknown id on an enabled redirect host does fail, which shows that redirect hosts
    // are resolved too and that the success just above came from the flag.
    document.redirects.push_back(test_records::redirect_on("s", frontend({"e.test"}, {"nowhere"})));
    EXPECT_EQ(plan_error(document), "unknown named listener: nowhere");
}

TEST(ListenerPlan, ErrorsAndConflictMessages) {
    // The default HTTP/3 limits as the message prints them. The text is part of the expected
    // output, so a changed default or field order breaks these comparisons.
    const std::string h3 =
        "Some(Settings { alt_svc_max_age: 3600, max_concurrent_connections: 512, max_concurrent_bidistream: 100, "
        "max_concurrent_unistream: 100, max_idle_timeout: 10 })";
    const std::string tail =
        ". A shared IP/port (including wildcard bindings) must use the same protocols AND H3 limits. Select the same "
        "named listener in the vhost, align these settings, or use another IP/port.";

    // The listener declared first is reported as existing and the later one as requested. The
    // wildcard would cover the other address, but a socket cannot be both TLS and cleartext, so
    // they cannot merge.
    EXPECT_EQ(
        plan_error(with_listeners({named("t", binding("0.0.0.0:443", true)), named("p", binding("192.0.2.10:443"))})),
        "Listener conflict: 0.0.0.0:443 [listener 't' (N-t)] overlaps 192.0.2.10:443 [listener 'p' (N-p)]. "
        "Existing: TLS=true, HTTP/2=true, h2c=false, HTTP/3=" +
            h3 + "; requested: TLS=false, HTTP/2=false, h2c=false, HTTP/3=None" + tail);

    // Address, TLS and HTTP versions are all equal here; an idle timeout of 30 against 10 is
    // enough to make the two sockets incompatible.
    auto slow = binding("127.0.0.1:443", true);
    slow.http3->max_idle_timeout = 30;
    EXPECT_EQ(plan_error(with_listeners({named("a", binding("127.0.0.1:443", true)), named("b", slow)})),
              "Listener conflict: 127.0.0.1:443 [listener 'a' (N-a)] overlaps 127.0.0.1:443 [listener 'b' (N-b)]. "
              "Existing: TLS=true, HTTP/2=true, h2c=false, HTTP/3=" +
                  h3 +
                  "; requested: TLS=true, HTTP/2=true, h2c=false, HTTP/3=Some(Settings { alt_svc_max_age: 3600, "
                  "max_concurrent_connections: 512, max_concurrent_bidistream: 100, max_concurrent_unistream: 100, "
                  "max_idle_timeout: 30 })" +
                  tail);

    auto no_h3 = binding("127.0.0.1:443", true);
    // Now one side has no HTTP/3 at all, which must count as a difference and be printed as None.
    no_h3.http3.reset();
    EXPECT_NE(plan_error(with_listeners({named("a", binding("127.0.0.1:443", true)), named("b", no_h3)}))
                  .find("HTTP/3=" + h3 + "; requested: TLS=true, HTTP/2=true, h2c=false, HTTP/3=None."),
              std::string::npos);

    const std::string wildcard =
        ". IPv4/IPv6 wildcard sockets cannot be merged; use explicit IP addresses or a different port.";
    // Both bindings are cleartext with the same settings, so the protocol comparison would let
    // them merge. Overlap between the IPv6 wildcard and IPv4 is refused for its own reason, with
    // its own advice at the end of the message.
    EXPECT_EQ(plan_error(with_listeners({named("six", binding("[::]:443")), named("four", binding("0.0.0.0:443"))})),
              "Listener conflict: [::]:443 [listener 'six' (N-six)] overlaps 0.0.0.0:443 [listener 'four' (N-four)]" +
                  wildcard);
    // The rule also holds against a specific IPv4 address and with the IPv6 wildcard coming
    // second.
    EXPECT_EQ(plan_error(with_listeners({named("four", binding("192.0.2.10:443")), named("six", binding("[::]:443"))})),
              "Listener conflict: 192.0.2.10:443 [listener 'four' (N-four)] overlaps [::]:443 [listener 'six' "
              "(N-six)]" +
                  wildcard);

    // A socket declared by two listeners names both; one no enabled listener declares is named by its address.
    auto shared = with_listeners({named("a", binding("127.0.0.1:80")), named("b", binding("127.0.0.1:80")),
                                  named("c", binding("127.0.0.1:443", true)), named("d", binding("0.0.0.0:443"))});
    // The identical pair on port 80 merges without complaint, so the first conflict reported is
    // the one on port 443.
    EXPECT_EQ(plan_error(shared),
              "Listener conflict: 127.0.0.1:443 [listener 'c' (N-c)] overlaps 0.0.0.0:443 [listener 'd' (N-d)]. "
              "Existing: TLS=true, HTTP/2=true, h2c=false, HTTP/3=" +
                  h3 + "; requested: TLS=false, HTTP/2=false, h2c=false, HTTP/3=None" + tail);
    auto described = with_listeners({named("a", binding("127.0.0.1:80")), named("b", binding("127.0.0.1:80")),
                                     named("c", binding("0.0.0.0:80", true))});
    // Only the start of the message is searched for, because the point is that both owners of the
    // merged socket are listed, in declaration order.
    EXPECT_NE(plan_error(described).find("127.0.0.1:80 [listener 'a' (N-a), listener 'b' (N-b)] overlaps"),
              std::string::npos);

    // Each candidate is checked as a binding; the administration port is reserved.
    auto h2c_tls = binding("127.0.0.1:443", true);
    // TLS together with h2c is an invalid binding in itself; no second socket is needed to provoke
    // the error.
    h2c_tls.h2c = true;
    auto h2c_doc = with_listeners({});
    h2c_doc.vhosts.push_back(test_records::vhost_on("v", test_records::frontend({"a.test"}, {"x"})));
    h2c_doc.listeners.endpoints.push_back(named("x", h2c_tls));
    EXPECT_EQ(plan_error(h2c_doc), "h2c is available only on cleartext listeners");
    // The address differs from the administration address and only the port is shared, which is
    // already enough for refusal.
    EXPECT_EQ(plan_error(with_listeners({named("a", binding("192.0.2.1:9090"))})),
              "frontend cannot share the administration port");
}

TEST(ListenerPlan, AtMost130Sockets) {
    std::vector<settings::NamedListener> listeners;
    for (int i = 0; i < 130; ++i) {
        // Ports 20000 to 20129 on one address neither overlap nor touch the administration port,
        // so each listener adds exactly one socket.
        listeners.push_back(named("l" + std::to_string(i), binding("127.0.0.1:" + std::to_string(20000 + i))));
    }
    EXPECT_EQ(plan_text(with_listeners(listeners)).size(), 130u);
    // Port 30000 lies outside the range above, so this really is socket number 131 and not a
    // repeat that would be merged away.
    listeners.push_back(named("one-more", binding("127.0.0.1:30000")));
    EXPECT_EQ(plan_error(with_listeners(listeners)), "too many distinct frontend sockets (maximum 130)");
}

}  // namespace
