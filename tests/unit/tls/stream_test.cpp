/*
 * Runs the server side of TLS over real loopback connections against a blocking OpenSSL client.
 * The fixture generates certificates, compiles them into a state and derives two more
 * configurations from its resolver. Its exchange helper serves one connection on the test's own
 * thread while the client runs on another, and returns what both sides saw. The tests vary the
 * client's options and the callback that picks a configuration once the ClientHello is known. The
 * last test drives the stream directly, because its peer does not speak TLS.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "fixtures.h"
#include "tls/compile.h"
#include "tls/generate.h"
#include "tls/stream.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tls_test;

namespace {

// Every field has a default, so a test names just the options it cares about. Most steer the
// client; reply_padding is read by the server coroutine in exchange.
struct ClientOptions {
    std::string server_name{};               // empty: no SNI
    std::vector<std::string> alpn{};         // empty: no ALPN
    bool tls12_only = false;
    // Borrowed: OpenSSL takes its own reference when the session is set, so the caller still has
    // to free it.
    SSL_SESSION* session = nullptr;          // to resume
    bool key_update = false;                 // ask for a key update with the request
    std::size_t reply_padding = 0;           // bytes the server adds to its reply
};

// What the client saw. The strings stay empty and session stays null when the connection or
// handshake fails. Copying the struct copies the raw session pointer without a new reference, so
// it must be freed once, not once per copy.
struct ClientResult {
    bool ok = false;
    std::string first_dns;  // the first subjectAltName DNS entry of the server's certificate
    std::string alpn;
    std::string version;
    std::string cipher;
    std::string reply;
    bool reused = false;
    SSL_SESSION* session = nullptr;  // owned by the caller
};

// A blocking OpenSSL client: handshake, send "ping", read the reply to the end.
ClientResult run_client(int port, const ClientOptions& options) {
    ClientResult out;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bounds each blocking read to ten seconds, so a server that stops answering cannot hang the
    // thread that the test later joins.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return out;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // The certificates are made by the test and no trust store knows them. The tests compare the
    // name in the certificate instead.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (options.tls12_only) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (!options.server_name.empty()) SSL_set_tlsext_host_name(ssl, options.server_name.c_str());
    if (!options.alpn.empty()) {
        std::string wire;
        // ALPN goes on the wire as a length byte followed by the name, repeated. For {"http/1.1",
        // "h2"} that is 8, "http/1.1", 2, "h2": 12 bytes in total.
        for (const auto& p : options.alpn) wire += static_cast<char>(p.size()) + p;
        SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
    }
    if (options.session != nullptr) SSL_set_session(ssl, options.session);
    if (SSL_connect(ssl) == 1) {
        X509* peer = SSL_get1_peer_certificate(ssl);
        auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(peer, NID_subject_alt_name, nullptr, nullptr));
        // A certificate without the extension gives null here, which the free call below accepts
        // as well.
        if (names != nullptr && sk_GENERAL_NAME_num(names) > 0) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
            if (name->type == GEN_DNS) {
                out.first_dns.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                     ASN1_STRING_length(name->d.dNSName));
            }
        }
        GENERAL_NAMES_free(names);
        X509_free(peer);
        const unsigned char* alpn = nullptr;
        unsigned length = 0;
        // Without an agreed protocol the length stays 0, so alpn ends up empty.
        SSL_get0_alpn_selected(ssl, &alpn, &length);
        out.alpn.assign(reinterpret_cast<const char*>(alpn), length);
        out.version = SSL_get_version(ssl);
        out.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
        out.reused = SSL_session_reused(ssl) == 1;
        // This only queues the update; it leaves together with the "ping" written next. Key
        // updates exist from TLS 1.3 on.
        if (options.key_update) SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
        SSL_write(ssl, "ping", 4);
        char buffer[256];
        int n = 0;
        while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) out.reply.append(buffer, static_cast<std::size_t>(n));
        // Set once the handshake succeeded and reading stopped, for whatever reason it stopped. A
        // truncated reply is still ok here, so tests that care compare the reply too.
        out.ok = true;
        // Must come after the read loop: TLS 1.3 session tickets arrive after the handshake and
        // are processed while reading, so an earlier call could return a session that cannot be
        // resumed.
        out.session = SSL_get1_session(ssl);
        SSL_shutdown(ssl);  // a connection freed without its own close_notify spoils the session
    }
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return out;
}

// Holds three certificates, a default for localhost, a wildcard and an exact name, along with the
// configurations built on them. The listener context is shared by the connections of a test, while
// the configuration is picked for each connection.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tls::initialize_default(certs));
        ASSERT_TRUE(tls::generate(certs, "wild", {"*.shop.test"}));
        ASSERT_TRUE(tls::generate(certs, "exact", {"a.shop.test"}));
        tls::Settings settings;
        settings.certificates = {record("wild", "*.shop.test"), record("exact", "a.shop.test")};
        auto compiled = tls::compile(settings, certs);
        // Two layers are checked, the result and the value inside it, because the next line
        // dereferences both.
        ASSERT_TRUE(compiled && *compiled);
        state = **compiled;
        tls::ProtocolPolicy tls13_only;
        tls13_only.tls12 = false;
        // Both use the resolver of state and differ in policy: http1 takes the defaults, strict
        // turns TLS 1.2 off. The final false leaves HTTP/2 out, unlike the configuration from
        // state->main().
        http1 = *tls::server_config(state->resolver(), tls::ProtocolPolicy{}, false);
        strict = *tls::server_config(state->resolver(), tls13_only, false);
        listener = *tls::ListenerContext::create();
    }

    // The file names follow from the id, so it must be one that SetUp has already generated a pair
    // for.
    static tls::Certificate record(std::string id, std::string host) {
        tls::Certificate c;
        c.id = id;
        c.hosts = {host};
        c.cert_file = id + ".pem";
        c.key_file = id + ".key";
        return c;
    }

    // Serves one connection with `choose`, runs `client` against it; returns the client's view
    // and the server's handshake outcome.
    std::pair<ClientResult, std::string> exchange(
        const ClientOptions& options,
        std::function<std::shared_ptr<const tls::ServerConfig>(const tls::ClientHello&)> choose) {
        asio::io_context io;
        // Port 0 lets the system choose a free port, which is read back for the client. The socket
        // is listening before the client thread starts, so the connect cannot come too early.
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        const int port = acceptor.local_endpoint().port();
        // Remains "pending" if the coroutine gets no further than accepting or shaking hands
        // before time runs out.
        std::string server_outcome = "pending";
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
                tls::Stream stream(std::move(socket), listener);
                base::Status done = co_await tls::handshake(stream, choose);
                if (!done) {
                    server_outcome = done.error().joined();
                    co_return;
                }
                // On success the outcome is the negotiated protocol, which may be empty; a later
                // read or write error replaces it.
                server_outcome = std::string(stream.alpn());
                std::uint8_t buffer[64];
                auto read = co_await stream.read_some(buffer);
                if (!read) {
                    server_outcome = read.error().joined();
                    co_return;
                }
                // With "ping" received, the reply is "pong:ping", 9 bytes, followed by the
                // padding.
                std::string reply = "pong:" + std::string(reinterpret_cast<char*>(buffer), *read) +
                                    std::string(options.reply_padding, 'z');
                if (base::Status written = co_await stream.write_all(bytes(reply)); !written) {
                    server_outcome = written.error().joined();
                }
                // The client reads until the connection ends, so the server has to finish the
                // stream after its reply.
                stream.shutdown();
            },
            asio::detached);
        ClientResult client;
        // The client blocks, so it needs its own thread while this one runs the io_context. The
        // thread writes client, which may therefore be read only after the join.
        std::thread peer([&] { client = run_client(port, options); });
        // Returns as soon as the coroutine is done. The limit is longer than the client's
        // ten-second read timeout.
        io.run_for(std::chrono::seconds(20));
        peer.join();
        return {client, server_outcome};
    }

    TempDir root;
    fs::path certs = root.path() / "certs";
    std::shared_ptr<const tls::State> state;
    std::shared_ptr<const tls::ServerConfig> http1;
    std::shared_ptr<const tls::ServerConfig> strict;
    std::shared_ptr<const tls::ListenerContext> listener;
};

TEST_F(StreamTest, CertificateByServerName) {
    struct Case {
        std::string server_name;
        std::string first_dns;
    };
    // The first name matches both the exact and the wildcard certificate, and the exact one wins.
    // The second matches the wildcard despite its capitals. No name and an unknown name both get
    // the default certificate.
    for (const Case& c : {Case{"a.shop.test", "a.shop.test"}, Case{"X.Shop.Test", "*.shop.test"}, Case{"", "localhost"},
                          Case{"other.test", "localhost"}}) {
        std::optional<std::string> seen;
        auto [client, server] = exchange({.server_name = c.server_name}, [&](const tls::ClientHello& hello) {
            seen = hello.server_name;
            return state->main();
        });
        ASSERT_TRUE(client.ok) << c.server_name << ": " << server;
        EXPECT_EQ(client.first_dns, c.first_dns);
        EXPECT_EQ(client.reply, "pong:ping");
        // The callback sees the name as the client sent it, capitals included; a missing name and
        // an empty one compare equal here.
        EXPECT_EQ(seen.value_or(""), c.server_name);
        SSL_SESSION_free(client.session);
    }
}

TEST_F(StreamTest, AlpnVersionsAndRefusals) {
    struct Case {
        std::string name;
        ClientOptions options;
        bool strict_config;
        bool main_config;
        bool ok;
        std::string alpn;
        std::string version;
    };
    // In the first row the client lists http/1.1 first and still gets h2, so the server's
    // preference decides. Offering just h2 to a configuration without it fails the handshake
    // instead of falling back to HTTP/1.1, while sending no ALPN at all is accepted.
    const std::vector<Case> cases{
        {"h2 offered and chosen", {.alpn = {"http/1.1", "h2"}}, false, true, true, "h2", "TLSv1.3"},
        {"http/1.1-only configuration", {.alpn = {"h2", "http/1.1"}}, false, false, true, "http/1.1", "TLSv1.3"},
        {"no common protocol", {.alpn = {"h2"}}, false, false, false, "", ""},
        {"no ALPN is HTTP/1.1", {}, false, false, true, "", "TLSv1.3"},
        {"TLS 1.2 accepted by the global policy", {.tls12_only = true}, false, false, true, "", "TLSv1.2"},
        {"TLS 1.2 refused by a TLS 1.3-only policy", {.tls12_only = true}, true, false, false, "", ""},
    };
    for (const auto& c : cases) {
        // The counter is shared by the whole process, so the test compares against its value
        // before the exchange and not against zero.
        const auto refused_before = tls::counters().alpn_refused.load();
        auto config = c.strict_config ? strict : c.main_config ? state->main() : http1;
        auto [client, server] = exchange(c.options, [&](const tls::ClientHello&) { return config; });
        EXPECT_EQ(client.ok, c.ok) << c.name << ": " << server;
        EXPECT_EQ(client.alpn, c.alpn) << c.name;
        EXPECT_EQ(client.version, c.version) << c.name;
        if (c.name == "no common protocol") {
            EXPECT_EQ(tls::counters().alpn_refused.load(), refused_before + 1);
        }
        SSL_SESSION_free(client.session);
    }
}

TEST_F(StreamTest, KeyUpdateAndLargeWrites) {
    // The key update arrives with the request: answering it makes the server's read write. The
    // 4 MiB reply outgrows the socket buffers, so the write waits and resumes part way.
    const std::size_t padding = 4 << 20;
    auto [client, server] = exchange({.server_name = "a.shop.test", .key_update = true, .reply_padding = padding},
                                     [&](const tls::ClientHello&) { return http1; });
    ASSERT_TRUE(client.ok) << server;
    // 9 bytes of "pong:ping" plus 4,194,304 of padding: a write that resumed at the wrong offset
    // or stopped early would change the size.
    EXPECT_EQ(client.reply.size(), 9 + padding);
    EXPECT_TRUE(client.reply.starts_with("pong:ping"));
    SSL_SESSION_free(client.session);
}

TEST_F(StreamTest, ConnectionKeepsItsConfigurationAcrossAReload) {
    // The chooser takes a revision that is replaced at once: the connection alone keeps its
    // configuration, resolver and pairs alive until it ends.
    auto [client, server] = exchange({.server_name = "a.shop.test"}, [&](const tls::ClientHello&) {
        tls::Settings settings;
        settings.certificates = {record("exact", "a.shop.test")};
        auto revision = tls::compile(settings, certs);
        std::shared_ptr<const tls::ServerConfig> chosen = (**revision)->main();
        // Drops the fixture's reference to its state; the local revision goes when the callback
        // returns. What is left is the returned pointer, and the handshake still has to find its
        // certificate through it.
        state.reset();
        return chosen;
    });
    ASSERT_TRUE(client.ok) << server;
    EXPECT_EQ(client.first_dns, "a.shop.test");
    EXPECT_EQ(client.reply, "pong:ping");
    SSL_SESSION_free(client.session);
}

TEST_F(StreamTest, SelectedSuitesApplyToTheConnection) {
    // The listener's context offers OpenSSL's defaults; the chosen configuration's suites must
    // replace them on the connection.
    tls::ProtocolPolicy chacha;
    // One suite for each protocol version, since TLS 1.2 and 1.3 suites are separate sets. The
    // policy uses the standard names, while the client reports OpenSSL's own. The TLS 1.2 suite
    // works only with an ECDSA certificate, so this also relies on the generated key being an EC
    // key.
    chacha.cipher_suites = {"TLS13_CHACHA20_POLY1305_SHA256", "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256"};
    const auto config = *tls::server_config(state->resolver(), chacha, false);
    for (const bool tls12 : {false, true}) {
        auto [client, server] = exchange({.server_name = "a.shop.test", .tls12_only = tls12},
                                         [&](const tls::ClientHello&) { return config; });
        ASSERT_TRUE(client.ok) << server;
        EXPECT_EQ(client.cipher, tls12 ? "ECDHE-ECDSA-CHACHA20-POLY1305" : "TLS_CHACHA20_POLY1305_SHA256");
        SSL_SESSION_free(client.session);
    }
}

TEST_F(StreamTest, NoConfigurationClosesSilently) {
    // A null configuration is how the callback declines a connection: the handshake ends with an
    // error and the client does not complete its own.
    auto [client, server] = exchange({.server_name = "a.shop.test"}, [](const tls::ClientHello&) {
        return std::shared_ptr<const tls::ServerConfig>();
    });
    EXPECT_FALSE(client.ok);
    EXPECT_EQ(server, "no TLS configuration for this connection");
}

TEST_F(StreamTest, SessionsResumeOnlyUnderTheirOwnConfiguration) {
    auto first = exchange({.server_name = "a.shop.test"}, [&](const tls::ClientHello&) { return http1; }).first;
    ASSERT_TRUE(first.ok);
    ASSERT_NE(first.session, nullptr);
    // Makes sure the client really received a usable ticket; otherwise the later check that a
    // session is not reused would prove nothing.
    ASSERT_EQ(SSL_SESSION_is_resumable(first.session), 1);
    auto same = exchange({.server_name = "a.shop.test", .session = first.session}, [&](const tls::ClientHello&) {
                    return http1;
                }).first;
    EXPECT_TRUE(same.ok);
    EXPECT_TRUE(same.reused);
    // The strict configuration shares resolver and certificates with http1, and both connections
    // use TLS 1.3, so neither explains a refusal. The session is turned down because it belongs to
    // another configuration, and the client falls back to a full handshake: ok but not reused.
    auto other = exchange({.server_name = "a.shop.test", .session = first.session}, [&](const tls::ClientHello&) {
                     return strict;
                 }).first;
    EXPECT_TRUE(other.ok);
    EXPECT_FALSE(other.reused);
    // Each result holds its own reference, even where the client resumed the same session, so each
    // is freed once.
    for (auto* s : {first.session, same.session, other.session}) SSL_SESSION_free(s);
}

TEST_F(StreamTest, CleartextPeerIsRefused) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const int port = acceptor.local_endpoint().port();
    std::string outcome = "pending";
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            tls::Stream stream(co_await acceptor.async_accept(asio::use_awaitable), listener);
            // Reading the ClientHello is the first step of a connection, and plain HTTP must
            // already fail there, before a configuration is chosen.
            auto hello = co_await stream.read_client_hello();
            outcome = hello ? "hello" : "refused";
        },
        asio::detached);
    // A raw socket is needed because run_client would start a TLS handshake.
    std::thread peer([&] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            // The size passed to write leaves out the terminating zero byte.
            const char request[] = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
            (void)::write(fd, request, sizeof request - 1);
            // Waiting for an answer keeps the connection open while the server judges the bytes,
            // so the refusal is not just a reaction to the peer closing. The timeout ends the wait
            // after five seconds.
            char buffer[64];
            timeval timeout{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            (void)::read(fd, buffer, sizeof buffer);
        }
        ::close(fd);
    });
    io.run_for(std::chrono::seconds(10));
    peer.join();
    EXPECT_EQ(outcome, "refused");
}

}  // namespace
