// Backend compilation: the URL and TLS checks in their order, authorities and origins, the
// address policy on literal hosts, the clients built, and the identity text.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "compile_fakes.h"
#include "config/backend.h"

namespace {

using compile_test::addr;
using compile_test::FakeClient;
using compile_test::FakeServices;

// Feeds single backends through compilation and checks the resulting origins, clients and flags,
// or the error. A test takes the valid backend made here, alters it through with() and passes it
// to compile(), which supplies fixed listener addresses and a FakeServices in place of real
// clients and address policies. The fakes refuse what a test tells them to refuse and record the
// clients they build, so expectations can be set on both the result and the record. That record
// grows with each successful client build, so a test that compiles twice and counts clients has to
// clear it in between.
config::Backend backend(std::string url) {
    config::Backend out;
    out.id = "app";
    out.url = std::move(url);
    return out;
}

base::Result<config::CompiledBackend> compile(const FakeServices& fakes, const config::Backend& b,
                                              std::uint64_t timeout = 10) {
    const std::vector<net::SocketAddress> local = {addr("127.0.0.1:8080")};
    return config::compile_backend_with_timeout(b, compile_test::test_policy(), local, balance::Keepalive{}, timeout,
                                                fakes);
}

// Gives the whole chain of messages as one text, or "" on success, the same convention as
// Case::error.
std::string error_of(const base::Result<config::CompiledBackend>& result) {
    return result ? "" : result.error().joined();
}

// One row of the table. The backend comes from a function, so it is built when the loop reaches
// the row, and the name is printed with a failure because the rows share one test.
struct Case {
    const char* name;
    std::function<config::Backend()> make;
    const char* error;  // "" when it compiles
    // Compared for every row that compiles, so such a row has to set it; the default "" would not
    // match.
    const char* origin = "";
    // Left empty, this is not checked, and the same goes for host_header. Most rows need the
    // origin alone.
    const char* request_origin = "";
    const char* host_header = "";
};

// Takes the backend by value, so the change is made to a copy and a backend passed by name stays
// as it was. Returning the result lets a row state its one difference in a single expression.
config::Backend with(config::Backend b, const std::function<void(config::Backend&)>& change) {
    change(b);
    return b;
}

// Expected for a path, a query and a fragment alike, even when the query or fragment is empty:
// "/?" is refused while a lone "/" is accepted.
constexpr const char* kOriginMessage = "backend URL must be an origin, without a path, query or fragment";
constexpr const char* kServerNameIp =
    "backend TLS server name must be the DNS name present in the certificate (for example backend.example.internal), "
    "not an IP address";

TEST(CompileBackend, Table) {
    const Case cases[] = {
        {"http name, no port", [] { return backend("http://app.internal"); }, "", "http://app.internal:80",
         "http://app.internal:80", "app.internal:80"},
        {"trailing slash", [] { return backend("http://app.internal/"); }, "", "http://app.internal:80"},
        {"upper case host and default port dropped", [] { return backend("HTTP://App.Internal:80/"); }, "",
         "http://app.internal:80"},
        {"explicit port", [] { return backend("https://app.internal:8443"); }, "", "https://app.internal:8443"},
        {"https default port", [] { return backend("https://app.internal"); }, "", "https://app.internal:443"},
        {"IDNA host", [] { return backend("http://bücher.example"); }, "", "http://xn--bcher-kva.example:80"},
        {"IPv6 literal", [] { return with(backend("http://[fd00::1]:81"), [](auto& b) { b.allow_private = true; }); },
         "", "http://[fd00::1]:81", "", "[fd00::1]:81"},
        {"path", [] { return backend("http://app.internal/api"); }, kOriginMessage},
        {"empty query", [] { return backend("http://app.internal/?"); }, kOriginMessage},
        {"empty fragment", [] { return backend("http://app.internal/#"); }, kOriginMessage},
        {"user name", [] { return backend("http://user@app.internal"); }, "URL credentials are forbidden"},
        {"password only", [] { return backend("http://:secret@app.internal"); }, "URL credentials are forbidden"},
        {"credentials before path", [] { return backend("http://user@app.internal/x"); },
         "URL credentials are forbidden"},
        {"ftp", [] { return backend("ftp://app.internal"); }, "backend scheme must be http or https"},
        {"not a URL", [] { return backend("app.internal"); }, "invalid backend URL"},
        {"port 0", [] { return backend("http://app.internal:0"); }, "backend port must be nonzero"},
        {"512 bytes", [] { return backend("http://app.internal/" + std::string(512 - 20, 'a')); }, kOriginMessage},
        {"513 bytes", [] { return backend("http://" + std::string(513 - 7, 'a')); }, "backend URL too long"},
        {"invalid id", [] { return with(backend("http://app.internal"), [](auto& b) { b.id = "a.b"; }); },
         "invalid backend id"},
        {"65-byte id",
         [] { return with(backend("http://app.internal"), [](auto& b) { b.id = std::string(65, 'a'); }); },
         "invalid backend id"},
        {"auto with preserve_host",
         [] {
             // preserve_host is left at its default, which is on, and that alone makes the
             // automatic protocol fail. The next row turns it off and compiles.
             return with(backend("http://app.internal"),
                         [](auto& b) { b.protocol = config::UpstreamProtocol::automatic; });
         },
         "HTTP/2 or auto upstream requires preserve_host=false; use http1 for original Host preservation"},
        {"http2 without preserve_host",
         [] {
             // Both changes are needed: with preserve_host still on, http2 would be refused like
             // the automatic protocol above.
             return with(backend("http://app.internal"), [](auto& b) {
                 b.protocol = config::UpstreamProtocol::http2;
                 b.preserve_host = false;
             });
         },
         "", "http://app.internal:80"},
        {"CA on http", [] { return with(backend("http://app.internal"), [](auto& b) { b.tls_ca_pem = "x"; }); },
         "backend additional CA can only be used with an https:// URL; remove the CA or change the backend URL to "
         "HTTPS"},
        {"server name on http",
         [] { return with(backend("http://app.internal"), [](auto& b) { b.tls_server_name = "app"; }); },
         "backend TLS server name can only be used with an https:// URL; remove the TLS server name or change the "
         "backend URL to HTTPS"},
        {"server name is an IP",
         [] {
             return with(backend("https://10.0.0.5"), [](auto& b) {
                 b.allow_private = true;
                 b.tls_server_name = "10.0.0.9";
             });
         },
         kServerNameIp},
        {"server name invalid",
         [] { return with(backend("https://app.internal"), [](auto& b) { b.tls_server_name = "bad_name"; }); },
         "invalid hostname: use an ASCII hostname without a port or wildcard"},
        {"server name on a private IP",
         [] {
             return with(backend("https://10.0.0.5"), [](auto& b) {
                 b.allow_private = true;
                 b.tls_server_name = "API.Example.Internal.";
             });
         },
         "", "https://10.0.0.5:443", "https://api.example.internal:443", "10.0.0.5:443"},
        {"loopback without allow_private", [] { return backend("http://127.0.0.1:9000"); },
         "private/loopback backend requires allow_private=true"},
        {"loopback with allow_private",
         [] { return with(backend("http://127.0.0.1:9000"), [](auto& b) { b.allow_private = true; }); }, "",
         "http://127.0.0.1:9000"},
        {"metadata address",
         [] { return with(backend("http://169.254.169.254"), [](auto& b) { b.allow_private = true; }); },
         "link-local and metadata targets are blocked"},
        {"special IPv6", [] { return backend("http://[2002::1]"); }, "special IPv6 target blocked"},
        {"mapped private", [] { return backend("http://[::ffff:10.1.2.3]"); },
         "private/loopback backend requires allow_private=true"},
        {"address policy refusal", [] { return backend("http://8.8.4.4"); }, "refused by address policy"},
        {"host name not checked against the policy", [] { return backend("http://dns.example"); }, "",
         "http://dns.example:80"},
        {"underscore host", [] { return backend("http://my_app.internal"); },
         "invalid hostname: use an ASCII hostname without a port or wildcard"},
    };
    // One set of fakes serves all rows. The clients it records pile up across them, which does no
    // harm as this test never reads the record.
    FakeServices fakes;
    // A public address, so the private and link-local checks let it through and the refusal has to
    // come from the address policy. The message in the row is the fake's own.
    fakes.refused_addresses = {"8.8.4.4"};
    for (const auto& c : cases) {
        const auto result = compile(fakes, c.make());
        // Compares just as many characters as the row expects, because the joined text may go on
        // with inner causes. For a row that expects success this compares "" with "" and passes
        // whatever happened; the check that the result holds a value, further down, catches an
        // unexpected error there.
        ASSERT_EQ(error_of(result).substr(0, std::string(c.error).size()), c.error) << c.name;
        if (*c.error != '\0') {
            // The prefix test would also accept a longer message, so the outermost message is
            // compared in full. Reading the error is valid here, since a non-empty text was
            // matched above and error_of() returns "" on success.
            EXPECT_EQ(result.error().message(), c.error) << c.name << ": the message is the outermost";
            continue;
        }
        // Has to stop the test, because the lines after it read the compiled backend.
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->origin, c.origin) << c.name;
        if (*c.request_origin) {
            EXPECT_EQ(result->request_origin, c.request_origin) << c.name;
        }
        if (*c.host_header) {
            EXPECT_EQ(result->host_header, c.host_header) << c.name;
        }
    }
}

// The table sees just the outermost message for text that is no URL. Here the chain must have two
// entries, our message and the parser's reason beneath it, so that the detail is not lost.
TEST(CompileBackend, ParseErrorCarriesTheParsersCause) {
    FakeServices fakes;
    const auto result = compile(fakes, backend("http://exa mple.com"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "invalid backend URL");
    EXPECT_EQ(result.error().chain().size(), 2u);
}

// Without a TLS server name the request origin is the origin itself. The Host header carries the
// port too, as in app.internal:8443.
TEST(CompileBackend, RequestOriginDefaultsToTheOrigin) {
    FakeServices fakes;
    const auto result = compile(fakes, backend("https://app.internal:8443"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->request_origin, result->origin);
    EXPECT_EQ(result->host_header, "app.internal:8443");
    EXPECT_FALSE(result->targets_admin_listener);
}

// Two handles are always filled in, client and client_h2, and the protocol decides whether they
// are the same object. The handles are compared as pointers, so equality means one shared client
// and not two alike.
TEST(CompileBackend, ClientsFollowTheProtocol) {
    FakeServices fakes;
    // 17 differs from the default of 10 in compile(), so finding it in the recorded client proves
    // that the argument was passed on.
    auto http1 = compile(fakes, backend("http://app.internal"), 17);
    ASSERT_TRUE(http1);
    EXPECT_EQ(http1->client, http1->client_h2) << "http1 shares its one client";
    ASSERT_EQ(fakes.clients_built.size(), 1u);
    EXPECT_FALSE(fakes.clients_built[0].http2);
    EXPECT_EQ(fakes.clients_built[0].connect_timeout_seconds, 17u);

    // The record would otherwise still hold the http1 client, and both the count and the indexes
    // below would be off by one.
    fakes.clients_built.clear();
    // The automatic protocol is refused while preserve_host is on, so it is switched off to get as
    // far as building clients.
    auto h2 = compile(fakes, with(backend("http://app.internal"), [](auto& b) {
                          b.protocol = config::UpstreamProtocol::automatic;
                          b.preserve_host = false;
                      }));
    ASSERT_TRUE(h2);
    EXPECT_NE(h2->client, h2->client_h2);
    ASSERT_EQ(fakes.clients_built.size(), 2u);
    // The order is part of the expectation: the HTTP/1 client is built first and the HTTP/2 client
    // second.
    EXPECT_FALSE(fakes.clients_built[0].http2);
    EXPECT_TRUE(fakes.clients_built[1].http2);
    EXPECT_EQ(h2->protocol, config::UpstreamProtocol::automatic);
}

TEST(CompileBackend, ClientErrorsFailTheBackend) {
    FakeServices fakes;
    // Matches the id that backend() gives, which is how the fake picks the client to fail.
    fakes.failing_clients = {"app"};
    const auto result = compile(fakes, backend("https://app.internal"));
    ASSERT_FALSE(result);
    // The builder's message arrives as the outermost one, so compilation adds no context of its
    // own.
    EXPECT_EQ(result.error().message(), "invalid additional trust anchor");
}

TEST(CompileBackend, AdministrationListenerTarget) {
    FakeServices fakes;
    auto on_admin = compile(fakes, with(backend("http://127.0.0.1:9090"), [](auto& b) { b.allow_private = true; }));
    ASSERT_TRUE(on_admin);
    EXPECT_TRUE(on_admin->targets_admin_listener);
    auto other_port = compile(fakes, with(backend("http://127.0.0.1:9091"), [](auto& b) { b.allow_private = true; }));
    ASSERT_TRUE(other_port);
    EXPECT_FALSE(other_port->targets_admin_listener);
    // Needs no allow_private, since a name is not judged as an address during compilation. The
    // port equals the administration port, so the name alone keeps the flag off.
    auto by_name = compile(fakes, backend("http://localhost.example:9090"));
    ASSERT_TRUE(by_name);
    EXPECT_FALSE(by_name->targets_admin_listener) << "host names never count";
}

// Two switches are turned off and one on, so a result that filled all of them with one constant
// would fail.
TEST(CompileBackend, CopiesTheSwitches) {
    FakeServices fakes;
    auto b = with(backend("https://app.internal"), [](auto& b) {
        b.tls_verify = false;
        b.accept_local_listener_risk = true;
        b.preserve_host = false;
    });
    auto result = compile(fakes, b);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->id, "app");
    EXPECT_FALSE(result->tls_verify);
    EXPECT_TRUE(result->accept_local_listener_risk);
    EXPECT_FALSE(result->preserve_host);
}

// The exact text matters, as any change to it gives the same backend a different identity. Unset
// optionals are left out and not written as null, and the order is fixed no matter in which order
// the fields were assigned.
TEST(BackendIdentity, LeavesOutUnsetOptionalsInDeclarationOrder) {
    vhost::PoolMember member;
    member.id = "m1";
    member.url = "http://a.internal";
    member.weight = 5;  // balancing settings are not part of the identity
    EXPECT_EQ(config::identity_text(config::backend_of(member)),
              R"({"protocol":"http1","tls_verify":true,"id":"m1","url":"http://a.internal","allow_private":false,)"
              R"("accept_local_listener_risk":false,"preserve_host":true})");
    // The fields now set appear between `protocol` and `tls_verify`, in their declared places, and
    // the rest of the text is unchanged.
    member.address_allowlist = {"10.0.0.0/8"};
    // identity_text does not validate: it writes a server name next to an http URL, a pair that
    // compilation refuses.
    member.tls_server_name = "a";
    member.protocol = vhost::UpstreamProtocol::automatic;
    EXPECT_EQ(config::identity_text(config::backend_of(member)),
              R"({"protocol":"auto","address_allowlist":["10.0.0.0/8"],"tls_server_name":"a","tls_verify":true,)"
              R"("id":"m1","url":"http://a.internal","allow_private":false,"accept_local_listener_risk":false,)"
              R"("preserve_host":true})");
    // The identity can be taken from the pool member directly or from the backend made out of it.
    // Both must give the same text, or one member would have two identities.
    EXPECT_EQ(config::identity_text(config::backend_of(member)), vhost::identity_text(member));
}

}  // namespace
