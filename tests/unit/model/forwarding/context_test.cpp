// The forwarding context: client selection over trusted chains, scheme, the seven forwarding
// headers, Cloudflare's connecting IP and the header applications.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/forwarding/cloudflare.h"
#include "model/forwarding/context.h"
#include "model/forwarding/settings.h"
#include "net/address.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

net::IpAddress ip(std::string_view text) {
    auto address = net::parse_ip_address(text);
    EXPECT_TRUE(address) << text;
    return address.value_or(net::IpAddress{});
}

// Takes address and port together, with IPv6 in brackets as in "[::1]:8080". As in ip(), a bad
// text fails the test without ending it.
net::SocketAddress sock(std::string_view text) {
    auto address = net::parse_socket_address(text);
    EXPECT_TRUE(address) << text;
    return address.value_or(net::SocketAddress{});
}

// Appends instead of setting, so a name listed twice stays as two header lines in the given order.
// The cases with several lines rely on this.
http::Headers headers_of(const Fields& fields) {
    http::Headers headers;
    for (const auto& [name, value] : fields) EXPECT_TRUE(headers.append(std::string_view(name), value)) << name;
    return headers;
}

// A stand-in for the request-host check: refuses what a Host header can never be.
base::Result<std::string> fake_request_host(std::string_view value) {
    // The two refusals carry different messages so that HostFailures can tell which one came back.
    // The '@' test comes first, so "user@app" gives "invalid Host".
    if (value.find('@') != std::string_view::npos) return base::fail("invalid Host");
    if (value.empty() || value.find(' ') != std::string_view::npos) return base::fail("invalid Host authority");
    return std::string(value);
}

struct Request {
    Fields fields;
    std::string peer = "203.0.113.5:40000";
    std::string local = "192.0.2.10:8080";
    bool tls = false;
    std::string host = "app";
    std::string target = "/a?b=1";
};

struct Fixture {
    std::vector<std::string> trusted = {"10.0.0.0/8"};
    bool trust_proto = false;

    // Settings are compiled anew on each call, so a test may change trusted or trust_proto between
    // runs. The compiled settings and the parsed headers are gone once this returns, so the
    // Context must not refer back to them.
    base::Result<forwarding::Context> run(const Request& r) const {
        forwarding::Settings settings{trusted, trust_proto};
        auto compiled = settings.compile();
        EXPECT_TRUE(compiled);
        return compiled->context(headers_of(r.fields), sock(r.peer), sock(r.local), r.tls, r.host, r.target,
                                 fake_request_host);
    }
};

std::string header(const forwarding::Context& c, std::string_view name) {
    const http::Headers written = c.headers();
    auto value = written.get(name);
    return value ? std::string(*value) : std::string("<none>");
}

std::string forwarded_tail(std::string_view proto = "http", std::string_view host = "app") {
    return ";by=192.0.2.10;proto=" + std::string(proto) + ";host=\"" + std::string(host) + "\"";
}

TEST(ForwardingContext, UntrustedPeerIgnoresEveryClientHeader) {
    Request r;
    r.fields = {{"X-Forwarded-For", "198.51.100.7"}, {"X-Forwarded-Proto", "https"}, {"Forwarded", "for=1.2.3.4"}};
    Fixture f;
    // Proto trust is switched on to show that it is not enough by itself: the peer must also be in
    // a trusted network before X-Forwarded-Proto counts.
    f.trust_proto = true;
    auto c = f.run(r);
    ASSERT_TRUE(c) << c.error().joined();
    EXPECT_EQ(net::to_string(c->client_ip), "203.0.113.5");
    EXPECT_EQ(c->scheme, "http");
    EXPECT_EQ(c->request_url(), "http://app/a?b=1");
    // Order matters as well as content, since the loop below compares by index. The port is the
    // local socket's 8080, because an untrusted peer leaves the Host value out of the port choice.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"forwarded", "for=203.0.113.5" + forwarded_tail()},
        {"x-forwarded-for", "203.0.113.5"},
        {"x-real-ip", "203.0.113.5"},
        {"x-forwarded-host", "app"},
        {"x-forwarded-proto", "http"},
        {"x-forwarded-port", "8080"},
        {"x-forwarded-uri", "/a?b=1"},
    };
    const http::Headers written = c->headers();
    // Fatal on purpose: the indexed reads below need both lists to be of equal length.
    ASSERT_EQ(written.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(written.name_at(i), expected[i].first);
        EXPECT_EQ(written.value_at(i), expected[i].second);
    }
}

// An expected chain starts at the selected client and ends with the peer. Hops to the left of the
// client are not passed on.
struct ChainCase {
    const char* name;
    Fields fields;
    std::string peer;
    std::string client;
    std::string forwarded_for;  // upstream X-Forwarded-For
    std::string forwarded;      // upstream Forwarded, without the peer's by/proto/host tail
};

TEST(ForwardingContext, ClientSelectionTable) {
    const std::string many32 = [] {
        std::string s;
        for (int i = 0; i < 32; ++i) s += (i ? ", " : "") + std::string("198.51.100.") + std::to_string(i + 1);
        return s;
    }();
    // One hop over the limit discards the whole chain, not just the surplus, and the peer becomes
    // the client.
    const std::string many33 = many32 + ", 198.51.100.200";
    const std::vector<ChainCase> cases = {
        {"trusted peer, two hops",
         {{"x-forwarded-for", "198.51.100.7, 10.0.0.9"}},
         "10.0.0.2:1",
         "198.51.100.7",
         "198.51.100.7, 10.0.0.9, 10.0.0.2",
         "for=198.51.100.7, for=10.0.0.9, for=10.0.0.2"},
        {"first untrusted from the right",
         {{"x-forwarded-for", "192.0.2.99, 203.0.113.5, 10.0.0.9"}},
         "10.0.0.2:1",
         "203.0.113.5",
         "203.0.113.5, 10.0.0.9, 10.0.0.2",
         "for=203.0.113.5, for=10.0.0.9, for=10.0.0.2"},
        {"all trusted: left-most",
         {{"x-forwarded-for", "10.0.0.5"}},
         "10.0.0.2:1",
         "10.0.0.5",
         "10.0.0.5, 10.0.0.2",
         "for=10.0.0.5, for=10.0.0.2"},
        {"no chain", {}, "10.0.0.2:1", "10.0.0.2", "10.0.0.2", "for=10.0.0.2"},
        {"unknown token",
         {{"x-forwarded-for", "unknown"}, {"forwarded", "for=198.51.100.7"}},
         "10.0.0.2:1",
         "10.0.0.2",
         "10.0.0.2",
         "for=10.0.0.2"},
        {"empty xff hides forwarded",
         {{"x-forwarded-for", ""}, {"forwarded", "for=198.51.100.7"}},
         "10.0.0.2:1",
         "10.0.0.2",
         "10.0.0.2",
         "for=10.0.0.2"},
        {"double comma",
         {{"x-forwarded-for", "198.51.100.7,,10.0.0.9"}},
         "10.0.0.2:1",
         "10.0.0.2",
         "10.0.0.2",
         "for=10.0.0.2"},
        {"trailing comma",
         {{"x-forwarded-for", "198.51.100.7,"}},
         "10.0.0.2:1",
         "10.0.0.2",
         "10.0.0.2",
         "for=10.0.0.2"},
        {"host name in chain",
         {{"x-forwarded-for", "client.example"}},
         "10.0.0.2:1",
         "10.0.0.2",
         "10.0.0.2",
         "for=10.0.0.2"},
        {"several xff lines",
         {{"x-forwarded-for", "198.51.100.7"}, {"x-forwarded-for", "10.0.0.9"}},
         "10.0.0.2:1",
         "198.51.100.7",
         "198.51.100.7, 10.0.0.9, 10.0.0.2",
         "for=198.51.100.7, for=10.0.0.9, for=10.0.0.2"},
        {"xff with ports and quotes",
         {{"x-forwarded-for", "\"198.51.100.7:5000\", [2001:db8::2]:80"}},
         "10.0.0.2:1",
         "2001:db8::2",
         "2001:db8::2, 10.0.0.2",
         "for=\"[2001:db8::2]\", for=10.0.0.2"},
        {"forwarded with bracketed v6",
         {{"forwarded", "for=\"[2001:db8::1]:4711\";proto=https"}},
         "10.0.0.2:1",
         "2001:db8::1",
         "2001:db8::1, 10.0.0.2",
         "for=\"[2001:db8::1]\", for=10.0.0.2"},
        {"forwarded case and other params",
         {{"forwarded", "proto=https; FOR = 198.51.100.7 ;by=x, for=10.0.0.9"}},
         "10.0.0.2:1",
         "198.51.100.7",
         "198.51.100.7, 10.0.0.9, 10.0.0.2",
         "for=198.51.100.7, for=10.0.0.9, for=10.0.0.2"},
        {"forwarded two for",
         {{"forwarded", "for=198.51.100.7;for=198.51.100.8"}},
         "10.0.0.2:1",
         "10.0.0.2",
         "10.0.0.2",
         "for=10.0.0.2"},
        {"forwarded trailing semicolon",
         {{"forwarded", "for=198.51.100.7;"}},
         "10.0.0.2:1",
         "10.0.0.2",
         "10.0.0.2",
         "for=10.0.0.2"},
        {"forwarded without for", {{"forwarded", "proto=https"}}, "10.0.0.2:1", "10.0.0.2", "10.0.0.2", "for=10.0.0.2"},
        {"forwarded obfuscated", {{"forwarded", "for=_hidden"}}, "10.0.0.2:1", "10.0.0.2", "10.0.0.2", "for=10.0.0.2"},
        {"32 hops used",
         {{"x-forwarded-for", many32}},
         "10.0.0.2:1",
         "198.51.100.32",
         "198.51.100.32, 10.0.0.2",
         "for=198.51.100.32, for=10.0.0.2"},
        {"33 hops ignored", {{"x-forwarded-for", many33}}, "10.0.0.2:1", "10.0.0.2", "10.0.0.2", "for=10.0.0.2"},
        {"4096 bytes used",
         {{"x-forwarded-for", "198.51.100.7" + std::string(2036, ' ')},
          {"x-forwarded-for", std::string(2040, ' ') + "10.0.0.9"}},
         "10.0.0.2:1",
         "198.51.100.7",
         "198.51.100.7, 10.0.0.9, 10.0.0.2",
         "for=198.51.100.7, for=10.0.0.9, for=10.0.0.2"},
        {"4097 bytes ignored",
         {{"x-forwarded-for", "198.51.100.7" + std::string(2037, ' ')},
          {"x-forwarded-for", std::string(2040, ' ') + "10.0.0.9"}},
         "10.0.0.2:1",
         "10.0.0.2",
         "10.0.0.2",
         "for=10.0.0.2"},
        {"mapped peer", {}, "[::ffff:10.0.0.2]:1", "10.0.0.2", "10.0.0.2", "for=10.0.0.2"},
        {"mapped hop",
         {{"x-forwarded-for", "::ffff:198.51.100.7"}},
         "10.0.0.2:1",
         "198.51.100.7",
         "198.51.100.7, 10.0.0.2",
         "for=198.51.100.7, for=10.0.0.2"},
        {"v6 peer untrusted",
         {{"x-forwarded-for", "198.51.100.7"}},
         "[2001:db8::5]:1",
         "2001:db8::5",
         "2001:db8::5",
         "for=\"[2001:db8::5]\""},
    };
    // Guards the arithmetic of the byte-limit cases: 12 + 2036 is 2048 and 2040 + 8 is 2048. The
    // limit applies to the sum over all lines, padding included, so one more space in the next
    // case makes 4097 and the chain is ignored.
    ASSERT_EQ(("198.51.100.7" + std::string(2036, ' ')).size() + (std::string(2040, ' ') + "10.0.0.9").size(), 4096u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request r;
        r.fields = c.fields;
        r.peer = c.peer;
        auto context = Fixture{}.run(r);
        ASSERT_TRUE(context) << context.error().joined();
        EXPECT_EQ(net::to_string(context->client_ip), c.client);
        EXPECT_EQ(header(*context, "x-real-ip"), c.client);
        EXPECT_EQ(header(*context, "x-forwarded-for"), c.forwarded_for);
        // The tail follows the last element only. That element is the peer, the one hop this
        // server saw for itself; the earlier ones carry just their for value.
        EXPECT_EQ(header(*context, "forwarded"), c.forwarded + forwarded_tail());
    }
}

// The port is text because it is compared with the header value, and host is the raw Host value,
// which may have its own port, a bare colon or IPv6 brackets.
struct SchemeCase {
    const char* name;
    bool trust_proto;
    std::string peer;
    bool tls;
    Fields fields;
    std::string host;
    std::string scheme;
    std::string port;
};

TEST(ForwardingContext, SchemeAndPortTable) {
    // With proto trust on and a trusted peer, the port comes from the host value, or else from the
    // scheme: "app:8443" gives 8443, while "app" or "app:" under https gives 443. In the other
    // cases it is the local port, hence https with 8080 for plain TLS. The header counts only as a
    // single exact "http" or "https"; upper case, a list, padding or a second line makes the
    // scheme fall back to the connection's own. A valid value overrides even a TLS connection.
    const std::vector<SchemeCase> cases = {
        {"trusted https with port",
         true,
         "10.0.0.2:1",
         false,
         {{"x-forwarded-proto", "https"}},
         "app:8443",
         "https",
         "8443"},
        {"trusted https default port",
         true,
         "10.0.0.2:1",
         false,
         {{"x-forwarded-proto", "https"}},
         "app",
         "https",
         "443"},
        {"trusted, no header, http default port", true, "10.0.0.2:1", false, {}, "app", "http", "80"},
        {"trusted, bare colon", true, "10.0.0.2:1", false, {{"x-forwarded-proto", "https"}}, "app:", "https", "443"},
        {"trusted v6 literal host", true, "10.0.0.2:1", false, {}, "[2001:db8::1]:81", "http", "81"},
        {"proto trust off", false, "10.0.0.2:1", false, {{"x-forwarded-proto", "https"}}, "app:8443", "http", "8080"},
        {"untrusted peer", true, "203.0.113.5:1", false, {{"x-forwarded-proto", "https"}}, "app:8443", "http", "8080"},
        {"upper case", true, "10.0.0.2:1", false, {{"x-forwarded-proto", "HTTPS"}}, "app", "http", "80"},
        {"list", true, "10.0.0.2:1", false, {{"x-forwarded-proto", "https, http"}}, "app", "http", "80"},
        {"padded", true, "10.0.0.2:1", false, {{"x-forwarded-proto", " https"}}, "app", "http", "80"},
        {"two lines",
         true,
         "10.0.0.2:1",
         false,
         {{"x-forwarded-proto", "https"}, {"x-forwarded-proto", "https"}},
         "app",
         "http",
         "80"},
        {"http on tls from trusted peer",
         true,
         "10.0.0.2:1",
         true,
         {{"x-forwarded-proto", "http"}},
         "app",
         "http",
         "80"},
        {"tls without header", false, "203.0.113.5:1", true, {}, "app", "https", "8080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.trust_proto = c.trust_proto;
        Request r;
        r.fields = c.fields;
        r.peer = c.peer;
        r.tls = c.tls;
        r.host = c.host;
        auto context = f.run(r);
        ASSERT_TRUE(context) << context.error().joined();
        EXPECT_EQ(context->scheme, c.scheme);
        EXPECT_EQ(header(*context, "x-forwarded-proto"), c.scheme);
        EXPECT_EQ(header(*context, "x-forwarded-port"), c.port);
        EXPECT_EQ(header(*context, "x-forwarded-host"), c.host);
        EXPECT_EQ(context->request_url(), c.scheme + "://" + c.host + "/a?b=1");
    }
}

TEST(ForwardingContext, HostValueAndTarget) {
    Fixture f;
    Request r;
    r.host = "App.Example:8080";
    // An absolute-form target loses its scheme and authority. Only /x/y?z is kept, and the URL is
    // built with the Host value, so "other" appears nowhere in the output.
    r.target = "http://other/x/y?z";
    auto c = f.run(r);
    ASSERT_TRUE(c);
    EXPECT_EQ(header(*c, "x-forwarded-host"), "App.Example:8080");
    EXPECT_EQ(header(*c, "x-forwarded-uri"), "/x/y?z");
    EXPECT_EQ(c->request_url(), "http://App.Example:8080/x/y?z");
    EXPECT_EQ(header(*c, "forwarded"), "for=203.0.113.5" + forwarded_tail("http", "App.Example:8080"));

    // With no path after the authority, the URI becomes "/" and not an empty string.
    r.target = "http://other";
    c = f.run(r);
    ASSERT_TRUE(c);
    EXPECT_EQ(header(*c, "x-forwarded-uri"), "/");

    // An IPv6 local address takes the quoted, bracketed node form in by, and its port is left out.
    r.local = "[::1]:8080";
    c = f.run(r);
    ASSERT_TRUE(c);
    EXPECT_EQ(header(*c, "forwarded"), "for=203.0.113.5;by=\"[::1]\";proto=http;host=\"App.Example:8080\"");
}

TEST(ForwardingContext, HostFailures) {
    Fixture f;
    Request r;
    // The control byte is refused with a message that fake_request_host does not produce, so this
    // failure comes from the context's own check of the host value and not from the callback.
    r.host = "ap\x01p";
    auto c = f.run(r);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "invalid host value");

    r.host = "user@app";
    c = f.run(r);
    ASSERT_FALSE(c);
    // The chain has exactly one entry: the callback's error is handed on without added context.
    EXPECT_EQ(c.error().chain(), std::vector<std::string>{"invalid Host"});

    r.host = "";
    c = f.run(r);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "invalid Host authority");

    // Only parsed for its port with forwarded-proto trust from a trusted peer.
    r.host = "app:99999";
    // The default peer is untrusted, so the port is taken from the local socket and 99999 is not
    // examined.
    EXPECT_TRUE(f.run(r));
    // Both conditions are needed before the host's port is parsed: the flag here and the trusted
    // peer on the next line. Then 99999, above the 65535 maximum, fails the whole context.
    f.trust_proto = true;
    r.peer = "10.0.0.2:1";
    EXPECT_FALSE(f.run(r));
}

TEST(ForwardingContext, ApplyReplacesClientHeaders) {
    Request r;
    r.peer = "10.0.0.2:1";
    r.fields = {{"x-forwarded-for", "198.51.100.7"}};
    auto c = Fixture{}.run(r);
    ASSERT_TRUE(c);

    // Mixes ordinary headers with forwarding ones in varied case, including names the context does
    // not write itself, such as x-forwarded-prefix, x-forwarded-server and the x-original pair.
    // Those must vanish too, or a client could pass its own values upstream.
    http::Headers upstream = headers_of({{"accept", "*/*"},
                                         {"X-Forwarded-Prefix", "/evil"},
                                         {"x-original-url", "http://evil/"},
                                         {"X-Original-Method", "DELETE"},
                                         {"X-Real-IP", "1.1.1.1"},
                                         {"x-forwarded-for", "1.1.1.1"},
                                         {"Forwarded", "for=1.1.1.1"},
                                         {"x-forwarded-server", "evil"},
                                         {"user-agent", "t"}});
    c->apply_upstream(upstream, true);
    std::vector<std::string> names;
    for (const auto field : upstream) names.emplace_back(field.name);
    // Ordinary headers keep their relative order, and the seven generated ones come after them.
    // Each generated name appears once, so the client's values were replaced and not joined by a
    // second line.
    EXPECT_EQ(names, (std::vector<std::string>{"accept", "user-agent", "forwarded", "x-forwarded-for", "x-real-ip",
                                               "x-forwarded-host", "x-forwarded-proto", "x-forwarded-port",
                                               "x-forwarded-uri"}));
    EXPECT_EQ(*upstream.get("x-forwarded-for"), "198.51.100.7, 10.0.0.2");
    EXPECT_EQ(*upstream.get("x-real-ip"), "198.51.100.7");

    http::Headers withheld = headers_of({{"x-real-ip", "1.1.1.1"}, {"forwarded", "for=1.1.1.1"}});
    c->apply_upstream(withheld, false);
    names.clear();
    for (const auto field : withheld) names.emplace_back(field.name);
    EXPECT_EQ(names, (std::vector<std::string>{"x-forwarded-host", "x-forwarded-proto", "x-forwarded-port",
                                               "x-forwarded-uri"}));
}

// An empty optional means the text must be refused.
struct NodeCase {
    const char* text;
    std::optional<std::string> address;
};

TEST(ForwardingParseNode, Table) {
    // Blanks are trimmed outside quotes but not inside them, and quotes must come in pairs. The
    // port is judged by value, so 065535 passes and 65536 does not, and an empty port after a
    // colon is refused. Brackets are for IPv6 alone, and zone suffixes such as %eth0 are rejected.
    // Mapped addresses come out as IPv4, which lets them match IPv4 networks later.
    const std::vector<NodeCase> cases = {
        {"192.0.2.1", "192.0.2.1"},
        {" \t192.0.2.1 ", "192.0.2.1"},
        {"\"192.0.2.1\"", "192.0.2.1"},
        {"\" 192.0.2.1 \"", std::nullopt},
        {"\"", std::nullopt},
        {"\"\"", std::nullopt},
        {"\"192.0.2.1", std::nullopt},
        {"192.0.2.1:80", "192.0.2.1"},
        {"192.0.2.1:065535", "192.0.2.1"},
        {"192.0.2.1:65536", std::nullopt},
        {"192.0.2.1:", std::nullopt},
        {"192.0.2.01", std::nullopt},
        {"2001:DB8::1", "2001:db8::1"},
        {"[2001:db8::1]", "2001:db8::1"},
        {"[2001:db8::1]:4711", "2001:db8::1"},
        {"\"[2001:db8::1]:4711\"", "2001:db8::1"},
        {"[2001:db8::1", std::nullopt},
        {"2001:db8::1:80x", std::nullopt},
        {"[192.0.2.1]", std::nullopt},
        {"[192.0.2.1]:80", std::nullopt},
        {"fe80::1%eth0", std::nullopt},
        {"[fe80::1%1]:80", std::nullopt},
        {"192.0.2.1\\", std::nullopt},
        {"::ffff:10.0.0.2", "10.0.0.2"},
        {"[::ffff:10.0.0.2]:1", "10.0.0.2"},
        {"unknown", std::nullopt},
        {"_hidden", std::nullopt},
        {"example.com", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto address = forwarding::parse_node(c.text);
        // Fatal, so that when address is set below, the expected optional is known to hold a value
        // as well.
        ASSERT_EQ(address.has_value(), c.address.has_value());
        if (address) {
            EXPECT_EQ(net::to_string(*address), *c.address);
        }
    }
    EXPECT_EQ(forwarding::node(ip("192.0.2.1")), "192.0.2.1");
    // The colons of IPv6 are not allowed in a bare Forwarded value, so node adds brackets and
    // quotes; IPv4 is written plain.
    EXPECT_EQ(forwarding::node(ip("2001:db8::1")), "\"[2001:db8::1]\"");
}

struct CloudflareCase {
    const char* name;
    std::string peer;
    Fields fields;
    std::optional<std::string> client;
};

TEST(ForwardingCloudflare, ClientIpTable) {
    const std::vector<CloudflareCase> cases = {
        {"edge v4, padded", "104.16.0.1:1", {{"cf-connecting-ip", "  198.51.100.7\t"}}, "198.51.100.7"},
        {"edge v6", "[2606:4700::1]:1", {{"cf-connecting-ip", "2001:db8::7"}}, "2001:db8::7"},
        {"mapped edge", "[::ffff:104.16.0.1]:1", {{"cf-connecting-ip", "198.51.100.7"}}, "198.51.100.7"},
        {"mapped value", "104.16.0.1:1", {{"cf-connecting-ip", "::ffff:198.51.100.7"}}, "198.51.100.7"},
        {"outside edge", "203.0.113.5:1", {{"cf-connecting-ip", "198.51.100.7"}}, std::nullopt},
        {"edge range end", "104.23.255.255:1", {{"cf-connecting-ip", "198.51.100.7"}}, "198.51.100.7"},
        {"past edge range", "104.32.0.0:1", {{"cf-connecting-ip", "198.51.100.7"}}, std::nullopt},
        {"two lines",
         "104.16.0.1:1",
         {{"cf-connecting-ip", "198.51.100.7"}, {"cf-connecting-ip", "198.51.100.7"}},
         std::nullopt},
        {"missing", "104.16.0.1:1", {}, std::nullopt},
        {"with port", "104.16.0.1:1", {{"cf-connecting-ip", "198.51.100.7:443"}}, std::nullopt},
        {"bracketed", "104.16.0.1:1", {{"cf-connecting-ip", "[2001:db8::7]"}}, std::nullopt},
        {"quoted", "104.16.0.1:1", {{"cf-connecting-ip", "\"198.51.100.7\""}}, std::nullopt},
        {"not visible ascii", "104.16.0.1:1", {{"cf-connecting-ip", "198.51.100.7\x7f"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No Settings are involved: whether the peer is believed depends on cloudflare_networks,
        // not on the configured trusted proxies.
        auto client = forwarding::cloudflare_client_ip(headers_of(c.fields), sock(c.peer));
        ASSERT_EQ(client.has_value(), c.client.has_value());
        if (client) {
            EXPECT_EQ(net::to_string(*client), *c.client);
        }
    }
}

TEST(ForwardingCloudflare, OverridePrependsToChains) {
    Request r;
    // This peer is a Cloudflare edge but is not in the fixture's trusted networks, so the initial
    // chain holds the peer alone and the context does not use cf-connecting-ip by itself. The
    // client changes only through the explicit override below.
    r.peer = "104.16.0.1:1";
    r.fields = {{"cf-connecting-ip", " 198.51.100.7 "}};
    auto c = Fixture{}.run(r);
    ASSERT_TRUE(c);
    auto address = forwarding::cloudflare_client_ip(headers_of(r.fields), sock(r.peer));
    ASSERT_TRUE(address);
    ASSERT_TRUE(c->override_client_ip(*address));
    EXPECT_EQ(net::to_string(c->client_ip), "198.51.100.7");
    EXPECT_EQ(header(*c, "x-forwarded-for"), "198.51.100.7, 104.16.0.1");
    EXPECT_EQ(header(*c, "forwarded"), "for=198.51.100.7, for=104.16.0.1;by=192.0.2.10;proto=http;host=\"app\"");
    EXPECT_EQ(header(*c, "x-real-ip"), "198.51.100.7");
    // The override edits existing values in place: there are still seven headers, with forwarded
    // first.
    EXPECT_EQ(c->headers().size(), 7u);
    EXPECT_EQ(c->headers().name_at(0), "forwarded");

    // An IPv6 client gets the quoted node form in Forwarded.
    auto again = Fixture{}.run(r);
    // A mapped address is reduced to IPv4 before it is stored, so the chain shows 198.51.100.8.
    ASSERT_TRUE(again->override_client_ip(ip("::ffff:198.51.100.8")));
    EXPECT_EQ(header(*again, "x-forwarded-for"), "198.51.100.8, 104.16.0.1");
    ASSERT_TRUE(again->override_client_ip(ip("2001:db8::9")));
    // The 26 characters are 19 for the quoted first element, 2 for the separator and 5 for
    // "for=1", which is enough to show the quoting and that another element follows.
    EXPECT_EQ(header(*again, "forwarded").substr(0, 26), "for=\"[2001:db8::9]\", for=1");
}

TEST(ForwardingCloudflare, OverrideOfTheChainHeadKeepsChains) {
    Request r;
    r.peer = "10.0.0.2:1";
    r.fields = {{"x-forwarded-for", "10.0.0.5"}};
    auto c = Fixture{}.run(r);
    ASSERT_TRUE(c);
    // Make the chain head differ from the client so the effect is visible.
    c->client_ip = ip("10.0.0.2");
    // Confirms that x-real-ip follows client_ip when the headers are rendered, while the chains
    // are kept separately and still begin with 10.0.0.5.
    ASSERT_EQ(header(*c, "x-real-ip"), "10.0.0.2");
    const std::string before_for = header(*c, "x-forwarded-for");
    const std::string before_forwarded = header(*c, "forwarded");
    ASSERT_TRUE(c->override_client_ip(ip("10.0.0.5")));
    EXPECT_EQ(header(*c, "x-forwarded-for"), before_for);
    EXPECT_EQ(header(*c, "forwarded"), before_forwarded);
    EXPECT_EQ(header(*c, "x-real-ip"), "10.0.0.5");
    EXPECT_EQ(net::to_string(c->client_ip), "10.0.0.5");
}

}  // namespace
