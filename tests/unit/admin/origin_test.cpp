// Authority, scheme and origin checks of the administration listener.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/origin.h"
#include "net/cidr.h"

namespace {

// The result is dereferenced unchecked, so the text must be a valid address with a port, with IPv6
// in brackets.
net::SocketAddress at(const char* text) { return *net::parse_socket_address(text); }

// Each entry of hosts becomes a Host field of its own, so two entries build a request with a
// repeated header and an empty list builds one without it.
http::Request request(http::Version version, std::string target, std::vector<std::string> hosts) {
    http::Request r;
    r.version = version;
    r.target = std::move(target);
    for (const auto& h : hosts) r.headers.append(http::Token::host, h);
    return r;
}

TEST(RequestAuthority, Http1AndHttp2Rules) {
    struct Case {
        const char* name;
        http::Request request;
        bool tls;
        // No value means that the request is refused. That differs from an empty string, which is
        // what an empty Host header gives.
        std::optional<std::string> expected;
    };
    std::vector<Case> cases;
    cases.push_back({"host", request(http::kHttp11, "/x", {"127.0.0.1:9090"}), false, "127.0.0.1:9090"});
    cases.push_back({"two hosts", request(http::kHttp11, "/x", {"a:1", "a:1"}), false, std::nullopt});
    cases.push_back({"user part", request(http::kHttp11, "/x", {"u@a:1"}), false, std::nullopt});
    cases.push_back({"absolute form", request(http::kHttp11, "http://a:1/x", {"a:1"}), false, std::nullopt});
    cases.push_back({"no host", request(http::kHttp11, "/x", {}), false, std::nullopt});
    cases.push_back({"empty host kept", request(http::kHttp11, "/x", {""}), false, ""});
    // Over HTTP/2 the authority comes from the target, and its scheme must fit the connection. A
    // Host header may be left out, but if present it must agree, ignoring case: "A:1" agrees with
    // "a:1" and "b:1" does not.
    cases.push_back({"h2 over tls", request(http::kHttp2, "https://a:1/x", {}), true, "a:1"});
    cases.push_back({"h2 scheme http over tls", request(http::kHttp2, "http://a:1/x", {}), true, std::nullopt});
    cases.push_back({"h2 host agrees", request(http::kHttp2, "https://a:1/x", {"A:1"}), true, "a:1"});
    cases.push_back({"h2 host differs", request(http::kHttp2, "https://a:1/x", {"b:1"}), true, std::nullopt});
    cases.push_back({"h2 user part", request(http::kHttp2, "https://u@a:1/x", {}), true, std::nullopt});
    for (const auto& c : cases) EXPECT_EQ(admin::admin_request_authority(c.request, c.tls), c.expected) << c.name;
}

TEST(RequestScheme, ForwardedProtoOnlyFromPeersThatMayForward) {
    // Left at its defaults, this stands for a listener with no trusted proxies and the
    // forwarded-proto switch off.
    forwarding::Compiled none;
    forwarding::Compiled trusted;
    trusted.trusted_proxies.push_back(*net::parse_cidr("10.0.0.0/8"));
    // The copy is made before the switch is set, so the two configurations share the proxy range
    // and differ only in the switch.
    forwarding::Compiled trusted_proto = trusted;
    trusted_proto.trust_forwarded_proto = true;
    struct Case {
        const char* name;
        const forwarding::Compiled* forwarding;
        std::optional<net::SocketAddress> peer;
        std::vector<std::string> values;
        bool tls;
        std::optional<std::string_view> expected;
    };
    // A loopback peer may forward without any configuration; another peer needs both a listed
    // range and the switch. Where the header does not count, the connection decides. Where it does
    // count, a repeated or capitalised value gives no scheme at all instead of falling back to
    // http.
    const Case cases[] = {
        {"tls ignores the header", &none, at("192.0.2.1:1"), {"http"}, true, "https"},
        {"unknown peer", &none, std::nullopt, {"https"}, false, "http"},
        {"loopback forwards", &none, at("127.0.0.1:1"), {"https"}, false, "https"},
        {"loopback capitals", &none, at("127.0.0.1:1"), {"HTTPS"}, false, std::nullopt},
        {"loopback repeated", &none, at("127.0.0.1:1"), {"https", "https"}, false, std::nullopt},
        {"loopback without header", &none, at("127.0.0.1:1"), {}, false, "http"},
        {"other peer", &none, at("10.0.0.2:1"), {"https"}, false, "http"},
        {"trusted without the switch", &trusted, at("10.0.0.2:1"), {"https"}, false, "http"},
        {"trusted with the switch", &trusted_proto, at("10.0.0.2:1"), {"https"}, false, "https"},
        {"mapped loopback is not loopback", &none, at("[::ffff:127.0.0.1]:1"), {"https"}, false, "http"},
    };
    for (const auto& c : cases) {
        http::Headers headers;
        for (const auto& v : c.values) headers.append("x-forwarded-proto", v);
        EXPECT_EQ(admin::external_admin_scheme(*c.forwarding, headers, c.peer, c.tls), c.expected) << c.name;
    }
}

TEST(HostAllowed, ListenerNamesAllowedHostsAndOpenNames) {
    const std::vector<std::string> none;
    const std::vector<std::string> one = {"admin.example.net"};
    struct Case {
        const char* authority;
        const char* listener;
        bool https;
        const std::vector<std::string>* allowed;
        bool expected;
    };
    // With no allowed hosts, the port must equal the listener's, so plain "localhost" fails on
    // port 9090. A wildcard listener takes unknown names only over https, and never its own
    // wildcard address. With a list, only listed names pass in these cases, but case and port no
    // longer matter: "admin.example.net:1" is accepted on port 9443.
    const Case cases[] = {
        {"localhost:9090", "127.0.0.1:9090", false, &none, true},
        {"LOCALHOST:9090", "127.0.0.1:9090", false, &none, true},
        {"127.0.0.1:9090", "127.0.0.1:9090", false, &none, true},
        {"localhost", "127.0.0.1:9090", false, &none, false},
        {"127.0.0.1:9091", "127.0.0.1:9090", false, &none, false},
        {"example.net:9090", "127.0.0.1:9090", false, &none, false},
        {"any.example.net:9443", "0.0.0.0:9443", true, &none, true},
        {"any.example.net", "0.0.0.0:9443", true, &none, false},
        {"localhost:9443", "0.0.0.0:9443", true, &none, true},
        {"10.0.0.5:9443", "0.0.0.0:9443", true, &none, true},
        {"0.0.0.0:9443", "0.0.0.0:9443", true, &none, false},
        {"example.net:9090", "0.0.0.0:9090", false, &none, false},
        {"localhost:9090", "0.0.0.0:9090", false, &none, true},
        {"[::1]:9090", "0.0.0.0:9090", false, &none, true},
        {"[::]:9090", "0.0.0.0:9090", false, &none, false},
        {"ADMIN.example.net", "0.0.0.0:9443", true, &one, true},
        {"admin.example.net:1", "0.0.0.0:9443", true, &one, true},
        {"other.example.net:9443", "0.0.0.0:9443", true, &one, false},
        {"u@localhost:9090", "127.0.0.1:9090", false, &none, false},
        {"[::1]:9090", "[::1]:9090", false, &none, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(admin::admin_host_allowed(c.authority, at(c.listener), c.https, *c.allowed), c.expected)
            << c.authority << " on " << c.listener;
    }
}

TEST(EffectiveAuthority, ForwardedHostFromLoopbackOrTrustedPeersOnly) {
    forwarding::Compiled trusted;
    trusted.trusted_proxies.push_back(*net::parse_cidr("10.0.0.0/8"));
    trusted.trust_forwarded_proto = true;
    const std::vector<std::string> allowed = {"admin.example.net"};
    http::Headers headers;
    headers.append("x-forwarded-host", "admin.example.net");
    const auto listener = at("0.0.0.0:9090");
    EXPECT_EQ(
        admin::external_admin_authority(trusted, listener, allowed, headers, at("10.1.2.3:5"), "10.0.0.9:9090", false),
        "admin.example.net");
    // From an untrusted peer the header is ignored: the request authority decides.
    EXPECT_EQ(
        admin::external_admin_authority(trusted, listener, allowed, headers, at("192.0.2.9:5"), "10.0.0.9:9090", false),
        "10.0.0.9:9090");
    http::Headers bad;
    bad.append("x-forwarded-host", "evil.example.net");
    EXPECT_EQ(
        admin::external_admin_authority(trusted, listener, allowed, bad, at("127.0.0.1:5"), "10.0.0.9:9090", false),
        std::nullopt);
}

TEST(OriginMatch, SchemeHostAndPortAfterDefaults) {
    struct Case {
        const char* origin;
        const char* scheme;
        const char* authority;
        bool expected;
    };
    const Case cases[] = {
        {"https://H.example:443", "https", "h.example", true},
        {"https://h.example/", "https", "h.example:443", true},
        {"https://h.example/x", "https", "h.example", false},
        {"https://h.example?q", "https", "h.example", false},
        {"http://h.example", "https", "h.example", false},
        {"null", "https", "h.example", false},
        {"http://127.0.0.1:9090", "http", "127.0.0.1:9090", true},
        {"http://127.0.0.1:9091", "http", "127.0.0.1:9090", false},
        {"http://localhost:9090", "http", "127.0.0.1:9090", false},
        {"http://[::1]:9090", "http", "[::1]:9090", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(admin::admin_origin_matches(c.origin, c.scheme, c.authority), c.expected) << c.origin;
    }
}

}  // namespace
