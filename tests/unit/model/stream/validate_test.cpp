/*
 * Exercises stream::validate, which checks a list of hosts against each other and against the HTTP
 * frontends, the administration address and an optional exporter address. Tests build hosts from
 * known good values, change what matters and compare the first error message, with an empty string
 * meaning success. Several rows break two rules at once, and so fix the order in which the checks
 * run.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/stream/validate.h"

namespace {

using stream::Host;
using stream::Protocol;

net::SocketAddress address(std::string_view text) { return net::parse_socket_address(text).value(); }

// The remaining fields keep their defaults, which are within range, so a failure comes from the
// arguments or from a later edit.
Host host(std::string id, std::string listen, std::string upstream, Protocol protocol = Protocol::tcp) {
    Host out;
    out.id = std::move(id);
    out.protocol = protocol;
    out.listen = address(listen);
    out.upstream = address(upstream);
    return out;
}

// HTTP/3 runs over TLS, so one flag sets both. The presence of http3 settings is what makes a
// listener occupy a UDP port as well as its TCP one.
vhost::Listener frontend(std::string address_text, bool http3) {
    vhost::Listener out;
    out.address = address(address_text);
    out.tls = http3;
    if (http3) out.http3 = http3::Settings{};
    return out;
}

struct Environment {
    std::vector<vhost::Listener> listeners{frontend("127.0.0.1:8080", false), frontend("0.0.0.0:8443", true)};
    net::SocketAddress admin = address("127.0.0.1:9090");
    std::optional<net::SocketAddress> exporter = address("127.0.0.1:9191");
};

// Takes the hosts by value because validate trims names in place; the caller's list stays as it
// was.
std::string message_of(std::vector<Host> hosts, const Environment& env = {}) {
    auto status = stream::validate(hosts, env.listeners, env.admin, env.exporter);
    return status ? std::string() : status.error().message();
}

struct Case {
    const char* name;
    std::function<void(Host&)> change;
    std::string message;
};

TEST(StreamValidation, HostRules) {
    const std::vector<Case> cases = {
        {"valid", [](Host&) {}, ""},
        {"empty id", [](Host& h) { h.id = ""; }, "invalid/duplicate stream host id"},
        {"id of 64 bytes", [](Host& h) { h.id = std::string(64, 'a'); }, ""},
        {"id of 65 bytes", [](Host& h) { h.id = std::string(65, 'a'); }, "invalid/duplicate stream host id"},
        {"id with a dot", [](Host& h) { h.id = "a.b"; }, "invalid/duplicate stream host id"},
        {"id with a space", [](Host& h) { h.id = "a b"; }, "invalid/duplicate stream host id"},
        {"name of 96 bytes", [](Host& h) { h.name = std::string(96, 'n'); }, ""},
        {"name of 97 bytes", [](Host& h) { h.name = std::string(97, 'n'); },
         "stream host name must be at most 96 bytes without controls"},
        {"long padding trimmed", [](Host& h) { h.name = std::string(100, ' ') + "x"; }, ""},
        {"name with a tab inside", [](Host& h) { h.name = "a\tb"; },
         "stream host name must be at most 96 bytes without controls"},
        {"listen port 0", [](Host& h) { h.listen = address("127.0.0.1:0"); },
         "stream listener/upstream ports must be nonzero"},
        {"upstream port 0 before multicast", [](Host& h) { h.upstream = address("224.0.0.1:0"); },
         "stream listener/upstream ports must be nonzero"},
        {"listen multicast", [](Host& h) { h.listen = address("[ff02::1]:5000"); },
         "stream listener/upstream must not use multicast addresses"},
        {"upstream multicast before concrete", [](Host& h) { h.upstream = address("224.0.0.1:5000"); },
         "stream listener/upstream must not use multicast addresses"},
        {"listen unspecified", [](Host& h) { h.listen = address("0.0.0.0:5000"); }, ""},
        {"upstream unspecified v4", [](Host& h) { h.upstream = address("0.0.0.0:5000"); },
         "stream upstream must use a concrete IP address"},
        {"upstream unspecified v6", [](Host& h) { h.upstream = address("[::]:5000"); },
         "stream upstream must use a concrete IP address"},
        {"connect 0", [](Host& h) { h.connect_timeout_seconds = 0; }, "stream connect timeout must be 1..300 seconds"},
        {"connect 300", [](Host& h) { h.connect_timeout_seconds = 300; }, ""},
        {"connect 301", [](Host& h) { h.connect_timeout_seconds = 301; },
         "stream connect timeout must be 1..300 seconds"},
        {"idle 0", [](Host& h) { h.idle_timeout_seconds = 0; }, "stream idle timeout must be 1..86400 seconds"},
        {"idle 86400", [](Host& h) { h.idle_timeout_seconds = 86400; }, ""},
        {"idle 86401", [](Host& h) { h.idle_timeout_seconds = 86401; }, "stream idle timeout must be 1..86400 seconds"},
        {"connections 0", [](Host& h) { h.max_connections = 0; }, "stream connection/session limit must be 1..65535"},
        {"connections 65535", [](Host& h) { h.max_connections = 65535; }, ""},
        {"connections 65536", [](Host& h) { h.max_connections = 65536; },
         "stream connection/session limit must be 1..65535"},
        {"disabled hosts are checked too",
         [](Host& h) {
             // Disabling a host lifts the overlap checks against other hosts, but not the rules on
             // its own fields.
             h.enabled = false;
             h.idle_timeout_seconds = 0;
         },
         "stream idle timeout must be 1..86400 seconds"},
    };
    for (const auto& c : cases) {
        // Built afresh for each row so that one change cannot leak into the next.
        Host h = host("ssh", "127.0.0.1:2222", "10.0.0.5:22");
        c.change(h);
        EXPECT_EQ(message_of({h}), c.message) << c.name;
    }
}

TEST(StreamValidation, NamesAreTrimmedInPlace) {
    std::vector<Host> hosts = {host("a", "127.0.0.1:2222", "10.0.0.5:22")};
    // The padding mixes ASCII spaces, U+3000 and a newline. Trimming has to come before the
    // control character check, or the newline would get this name refused.
    hosts[0].name = " \u3000 Relay \n";
    Environment env;
    ASSERT_TRUE(stream::validate(hosts, env.listeners, env.admin, env.exporter));
    EXPECT_EQ(hosts[0].name, "Relay");
}

TEST(StreamValidation, ListLimitsAndIds) {
    std::vector<Host> many;
    for (int i = 0; i < 128; ++i) {
        // Ports run from 20000 to 20127 and ids from h0 to h127, so nothing but the length of the
        // list can be at issue.
        many.push_back(host("h" + std::to_string(i), "127.0.0.1:" + std::to_string(20000 + i), "10.0.0.5:22"));
    }
    EXPECT_EQ(message_of(many), "");
    many.push_back(host("extra", "127.0.0.1:30000", "10.0.0.5:22"));
    // With all 129 hosts disabled the list is still refused: the limit counts entries, not active
    // listeners.
    for (auto& h : many) h.enabled = false;
    EXPECT_EQ(message_of(many), "at most 128 stream hosts");

    EXPECT_EQ(message_of({host("a", "127.0.0.1:1", "10.0.0.5:22"), host("a", "127.0.0.1:2", "10.0.0.5:22")}),
              "invalid/duplicate stream host id");
    // Ids are compared with case, so a and A can coexist.
    EXPECT_EQ(message_of({host("a", "127.0.0.1:1", "10.0.0.5:22"), host("A", "127.0.0.1:2", "10.0.0.5:22")}), "");
}

TEST(StreamValidation, Overlaps) {
    const auto udp = Protocol::udp;
    struct OverlapCase {
        const char* name;
        std::vector<Host> hosts;
        std::string message;
    };
    // Built outside the table because host() has no parameter for the enabled flag.
    std::vector<Host> disabled_pair = {host("a", "0.0.0.0:7000", "10.0.0.5:22"),
                                       host("b", "127.0.0.1:7000", "10.0.0.5:22")};
    disabled_pair[1].enabled = false;
    const std::vector<OverlapCase> cases = {
        {"two TCP hosts, earlier named first",
         {host("a", "0.0.0.0:7000", "10.0.0.5:22"), host("b", "127.0.0.1:7000", "10.0.0.5:22")},
         "stream listeners a and b overlap"},
        {"one of them disabled", disabled_pair, ""},
        {"TCP and UDP share an address",
         {host("a", "127.0.0.1:7000", "10.0.0.5:22"), host("b", "127.0.0.1:7000", "10.0.0.5:53", udp)},
         ""},
        {"TCP on a dual-stack wildcard over a frontend",
         {host("a", "[::]:8080", "10.0.0.5:22")},
         "TCP stream a overlaps HTTP/TLS listener"},
        {"TCP on the administration address",
         {host("a", "0.0.0.0:9090", "10.0.0.5:22")},
         "TCP stream a overlaps administration listener"},
        {"TCP on the exporter address",
         {host("a", "127.0.0.1:9191", "10.0.0.5:22")},
         "TCP stream a overlaps Prometheus listener"},
        {"UDP on an HTTP/3 port",
         {host("a", "127.0.0.1:8443", "10.0.0.5:53", udp)},
         "UDP stream a overlaps HTTP/3 listener"},
        {"UDP on a port without HTTP/3", {host("a", "127.0.0.1:8080", "10.0.0.5:53", udp)}, ""},
        {"UDP on the administration port", {host("a", "127.0.0.1:9090", "10.0.0.5:53", udp)}, ""},
        {"TCP upstream is its own listen address",
         {host("a", "127.0.0.1:7000", "127.0.0.1:7000")},
         "TCP stream a upstream points at a ZelGate listener"},
        {"TCP upstream is the administration listener",
         {host("a", "127.0.0.1:7000", "127.0.0.1:9090")},
         "TCP stream a upstream points at a ZelGate listener"},
        {"TCP upstream is a frontend",
         {host("a", "127.0.0.1:7000", "127.0.0.1:8443")},
         "TCP stream a upstream points at a ZelGate listener"},
        {"UDP upstream is another UDP host",
         {host("a", "127.0.0.1:7000", "127.0.0.1:7001", udp), host("b", "127.0.0.1:7001", "10.0.0.5:53", udp)},
         "UDP stream a upstream points at a ZelGate UDP listener"},
        {"UDP upstream is a TCP host",
         {host("a", "127.0.0.1:7000", "127.0.0.1:7001", udp), host("b", "127.0.0.1:7001", "10.0.0.5:53")},
         ""},
        {"UDP upstream is an HTTP/3 socket",
         {host("a", "127.0.0.1:7000", "127.0.0.1:8443", udp)},
         "UDP stream a upstream points at a ZelGate UDP listener"},
        {"listen overlaps are all checked before upstream loops",
         {host("a", "127.0.0.1:7000", "127.0.0.1:7000"), host("b", "127.0.0.1:9090", "10.0.0.5:22")},
         "TCP stream b overlaps administration listener"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of(c.hosts), c.message) << c.name;
}

TEST(StreamValidation, ExporterAndIpv6Frontends) {
    Environment env;
    // Without an exporter, port 9191 is free for a stream host.
    env.exporter.reset();
    EXPECT_EQ(message_of({host("a", "127.0.0.1:9191", "10.0.0.5:22")}, env), "");
    env.listeners = {frontend("[::1]:8080", false)};
    // The IPv4 wildcard does not cover an IPv6 loopback listener on the same port, unlike [::],
    // which does cover IPv4.
    EXPECT_EQ(message_of({host("a", "0.0.0.0:8080", "10.0.0.5:22")}, env), "");
}

}  // namespace
