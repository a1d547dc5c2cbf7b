/*
 * Pins the JSON form of stream hosts: defaults, accepted spellings, refusal messages with their
 * paths, written output and round trips. Reading checks types and syntax but not ranges, so values
 * such as a zero timeout load here and are left for stream::validate to refuse. A last test,
 * separate from JSON, checks that the metrics snapshot carries its counters across in the right
 * order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/value.h"
#include "json/write.h"
#include "model/stream/host.h"
#include "support/json_flavours.h"

namespace {

using stream::Host;
using stream::Protocol;
using Hosts = std::vector<Host>;
using json_flavours::expect_reads;
using json_flavours::expect_refused;
using json_flavours::expect_round_trip;

// Unknown-field messages list the keys in this order, which is also the order in which the array
// form fills fields and the writer emits them.
const std::string kKeys =
    "`id`, `name`, `enabled`, `protocol`, `listen`, `upstream`, `connect_timeout_seconds`, "
    "`idle_timeout_seconds`, `max_connections`";

// Takes value() without checking the parse result, so it should be given only literals known to be
// valid addresses.
net::SocketAddress address(std::string_view text) { return net::parse_socket_address(text).value(); }

TEST(StreamHostJson, Defaults) {
    // The empty default id is readable but does not pass stream::validate, so a usable host has to
    // set its own.
    const Host host = Host::defaults();
    EXPECT_EQ(host.id, "");
    EXPECT_EQ(host.name, "");
    EXPECT_TRUE(host.enabled);
    EXPECT_EQ(host.protocol, Protocol::tcp);
    EXPECT_EQ(host.listen, address("127.0.0.1:10000"));
    EXPECT_EQ(host.upstream, address("127.0.0.1:10001"));
    EXPECT_EQ(host.connect_timeout_seconds, 5u);
    EXPECT_EQ(host.idle_timeout_seconds, 300u);
    EXPECT_EQ(host.max_connections, 1024u);
}

TEST(StreamHostJson, Reads) {
    expect_reads("[]", Hosts{});
    expect_reads("[{}]", Hosts{Host::defaults()});
    // An empty inner array is a host with no positional fields given, which equals the empty
    // object.
    expect_reads("[[]]", Hosts{Host::defaults()});

    // Starts from a plain Host, so the comparison also requires the member initialisers to agree
    // with what the reader fills in for missing keys.
    Host ssh;
    ssh.id = "ssh";
    ssh.upstream = address("10.0.0.5:22");
    expect_reads(R"([{"id":"ssh","upstream":"10.0.0.5:22"}])", Hosts{ssh});

    Host web;
    web.id = "web";
    web.name = "Web";
    web.enabled = false;
    web.protocol = Protocol::udp;
    // A short array sets the leading fields, here id, name, enabled and protocol, and leaves the
    // other five at their defaults.
    expect_reads(R"([["web","Web",false,"udp"]])", Hosts{web});

    Host full;
    full.id = "dns";
    full.protocol = Protocol::udp;
    full.listen = address("[::1]:10000");
    full.upstream = address("[2001:db8::53]:53");
    full.connect_timeout_seconds = 0;
    // This is the largest unsigned 64-bit value, so a reader that passed through a signed or
    // floating type would not return it exactly.
    full.idle_timeout_seconds = 18446744073709551615u;
    full.max_connections = 0;
    // The keys come in reverse order with name and enabled left out, showing that object input
    // does not depend on position.
    expect_reads(R"([{"max_connections":0,"idle_timeout_seconds":18446744073709551615,"connect_timeout_seconds":0,)"
                 R"("upstream":"[2001:db8::53]:53","listen":"[::1]:10000","protocol":{"udp":null},"id":"dns"}])",
                 Hosts{full});
}

TEST(StreamHostJson, Refusals) {
    expect_refused<Hosts>("null", "invalid type: null, expected a sequence");
    expect_refused<Hosts>("{}", "invalid type: map, expected a sequence");
    expect_refused<Hosts>("[null]", "invalid type: null, expected struct Host", "[0]");
    expect_refused<Hosts>(R"([{"port":1}])", "unknown field `port`, expected one of " + kKeys, "[0].port");
    // Keys are matched with case, so Listen is unknown even though listen exists.
    expect_refused<Hosts>(R"([{"Listen":"127.0.0.1:1"}])", "unknown field `Listen`, expected one of " + kKeys,
                          "[0].Listen");
    // Text refuses the repetition before the value's type is looked at; a value keeps the last one.
    expect_refused<Hosts>(R"([{"id":"a","id":1}])", "duplicate field `id`", "[0]",
                          "invalid type: integer `1`, expected a string");
    // Addresses must be a literal IP with a port: a host name is not resolved, and a missing port
    // gets no default.
    expect_refused<Hosts>(R"([{"listen":"localhost:10000"}])", "invalid socket address syntax", "[0].listen");
    expect_refused<Hosts>(R"([{"listen":"127.0.0.1"}])", "invalid socket address syntax", "[0].listen");
    expect_refused<Hosts>(R"([{"upstream":10000}])", "invalid type: integer `10000`, expected socket address",
                          "[0].upstream");
    expect_refused<Hosts>(R"([{"protocol":"TCP"}])", "unknown variant `TCP`, expected `tcp` or `udp`", "[0].protocol");
    // A negative integer is an invalid value for an unsigned field, whereas a fraction or a quoted
    // number is an invalid type.
    expect_refused<Hosts>(R"([{"max_connections":-1}])", "invalid value: integer `-1`, expected usize",
                          "[0].max_connections");
    expect_refused<Hosts>(R"([{"idle_timeout_seconds":1.5}])", "invalid type: floating point `1.5`, expected u64",
                          "[0].idle_timeout_seconds");
    expect_refused<Hosts>(R"([{"connect_timeout_seconds":"5"}])", "invalid type: string \"5\", expected u64",
                          "[0].connect_timeout_seconds");
    expect_refused<Hosts>(R"([{"enabled":null}])", "invalid type: null, expected a boolean", "[0].enabled");
    // Ten elements meet nine fields. Parsing text stops at the surplus element, while reading from
    // a value reports the array's whole length.
    expect_refused<Hosts>(R"([["a","b",true,"tcp","127.0.0.1:1","127.0.0.1:2",1,2,3,4]])", "trailing characters", "[0]",
                          "invalid length 10, expected fewer elements in array");

    auto positioned = json::parse<Hosts>("[\n  {\"protocol\": \"TCP\"}\n]");
    ASSERT_FALSE(positioned);
    // Column 20 on the second line is the closing quote of "TCP", counting the two spaces of
    // indent.
    EXPECT_EQ(positioned.error().text(), "unknown variant `TCP`, expected `tcp` or `udp` at line 2 column 20");
}

TEST(StreamHostJson, Writers) {
    Host host;
    host.id = "dns";
    host.protocol = Protocol::udp;
    host.listen = address("[::1]:9000");
    // Defaults are written out too, so the output holds all nine keys.
    EXPECT_EQ(json::to_compact(host),
              R"({"id":"dns","name":"","enabled":true,"protocol":"udp","listen":"[::1]:9000",)"
              R"("upstream":"127.0.0.1:10001","connect_timeout_seconds":5,"idle_timeout_seconds":300,)"
              R"("max_connections":1024})");
}

TEST(StreamHostJson, RoundTrips) {
    Host a;
    a.id = "a";
    a.name = "A \u00e9";
    a.listen = address("0.0.0.0:5000");
    Host b;
    b.id = "b";
    b.enabled = false;
    b.protocol = Protocol::udp;
    // The zone index after the percent sign is part of the address and must survive the trip.
    b.listen = address("[fe80::1%3]:53");
    // An IPv4-mapped address has to come back as IPv6 and not collapse to 10.0.0.1.
    b.upstream = address("[::ffff:10.0.0.1]:53");
    b.max_connections = 65535;
    expect_round_trip(Hosts{a, b});
}

TEST(StreamMetrics, ViewCopiesEveryCounter) {
    stream::Metrics metrics;
    metrics.sessions_total = 1;
    metrics.sessions_completed = 2;
    metrics.active = 3;
    metrics.rejected = 4;
    metrics.errors = 5;
    metrics.bytes_in = 6;
    metrics.bytes_out = 7;
    metrics.packets_in = 8;
    metrics.packets_out = 9;
    // The expected view is filled by position. Since each counter holds a different number, two
    // swapped or forgotten counters would make the comparison fail.
    EXPECT_EQ(metrics.view(), (stream::MetricsView{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
