// The TLS front of a listener in process: the configuration chosen per connection from the
// current snapshot, connections without one dropped before the ServerHello, the counters, and
// shutdown during a handshake. The client is OpenSSL in blocking mode on a thread of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "config/compile.h"
#include "config/validation_services.h"
#include "model/config/document.h"
#include "server/extensions.h"
#include "server/serve.h"
#include "tls/choose.h"
#include "tls/compile.h"
#include "tls/generate.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Echoes the server::Transport extension found on the request in the body, so a test sees from the
// client's end what the front recorded for the connection. The TLS tests expect the answer to end
// with "transport:1".
class TransportHandler final : public server::Handler {
public:
    asio::awaitable<http::Response> handle(http::Request& request) override {
        http::Response r;
        const auto* t = request.extensions.get<server::Transport>();
        // A request without the extension answers "transport:9", so its absence shows up as a
        // failed comparison in the test and not as a null dereference on the worker thread.
        r.body = http::Body::from_string("transport:" + std::to_string(t ? t->value : 9));
        co_return r;
    }
};

// The cleartext router of the fixed mode. Its status and body both differ from those of
// TransportHandler, so an answer shows which of the two handlers produced it.
class FixedAnswer final : public server::Handler {
public:
    asio::awaitable<http::Response> handle(http::Request&) override {
        http::Response r;
        r.status = 308;
        r.body = http::Body::from_string("cleartext");
        co_return r;
    }
};

// Returns the same snapshot at each call and shares its ownership, so the configuration lives at
// least as long as the source does.
class FixedSource final : public server::SnapshotSource {
public:
    explicit FixedSource(std::shared_ptr<const config::Snapshot> s) : snapshot_(std::move(s)) {}
    std::shared_ptr<const config::Snapshot> current() const override { return snapshot_; }

private:
    std::shared_ptr<const config::Snapshot> snapshot_;
};

// What one client connection saw. After a failed handshake the defaults stand: handshake is false
// and both strings are empty.
struct Outcome {
    bool handshake = false;
    std::string alpn;
    std::string response;
};

// A TLS client on its own connection: handshake with `sni`, one request, the whole answer.
Outcome tls_request(std::uint16_t port, const char* sni) {
    // Blocks the calling test thread until the server ends the connection, which works because the
    // front runs on the fixture's worker thread.
    Outcome out;
    // Never run: the socket is used synchronously only, and its descriptor stays in blocking mode
    // for OpenSSL.
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // No CA is loaded, and a client context does not verify the peer by default, so the handshake
    // does not depend on who issued the server's certificate.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    // SSL_free does not close a descriptor set this way; the tcp::socket keeps ownership and
    // closes it on return.
    SSL_set_fd(ssl, s.native_handle());
    if (sni) SSL_set_tlsext_host_name(ssl, sni);
    // ALPN wire format: a length byte, then the name. The array holds 1 + 8 bytes and the
    // terminating NUL, so sizeof(alpn) - 1 passes 9; the length byte must change along with the
    // name.
    static const unsigned char alpn[] = "\x08http/1.1";
    SSL_set_alpn_protos(ssl, alpn, sizeof(alpn) - 1);
    if (SSL_connect(ssl) == 1) {
        out.handshake = true;
        const unsigned char* p = nullptr;
        unsigned int n = 0;
        // The result points into ssl and has no terminating NUL, so it is copied by length before
        // SSL_free.
        SSL_get0_alpn_selected(ssl, &p, &n);
        out.alpn.assign(reinterpret_cast<const char*>(p), n);
        // The close header makes the server end the connection after its answer; that end is what
        // stops the read loop below.
        const std::string request = "GET / HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
        SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        char buf[4096];
        for (int i = 0; i < 100; ++i) {
            const int r = SSL_read(ssl, buf, sizeof buf);
            if (r <= 0) break;
            out.response.append(buf, static_cast<std::size_t>(r));
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return out;
}

// Runs a front on a worker thread against certificates in a temporary directory. A test calls
// compile, then start or start_fixed, and only one of these once, because both fulfil the same
// promise. TearDown cancels the server, waits for that promise and joins the worker before the
// members go away.
class TlsFront : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/zg-tls-front-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        ASSERT_TRUE(tls::initialize_default(root / "certs"));
    }

    void TearDown() override {
        // Without a started server nothing would fulfil the promise, and the wait below would run
        // its full 10 s and fail.
        if (started) {
            shutdown.cancel();
            auto f = result.get_future();
            EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
            workers.stop();
            // Once joined, no worker thread can touch the fixture's members, which the completion
            // handler reaches through this.
            workers.join();
        }
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // With certificates, the document has one TLS listener and the policy names the directory
    // SetUp filled; without, it is empty and the snapshot has no tls. Returns null, after
    // recording a test failure, if compilation fails. Port 8443 is only configured: the front
    // binds a port of its own.
    std::shared_ptr<const config::Snapshot> compile(bool with_certs) {
        auto document = config::Config::deserialize(
            with_certs
                ? R"({"listeners":{"endpoints":[{"id":"secure","name":"S","binding":{"address":"127.0.0.1:8443","tls":true}}]}})"
                : "{}");
        EXPECT_TRUE(document);
        config::ValidationPolicy policy;
        if (with_certs) policy.certificate_dir = root / "certs";
        policy.proxy_listen = *net::parse_socket_address("127.0.0.1:8080");
        policy.admin_listen = *net::parse_socket_address("127.0.0.1:9090");
        const config::ValidationOnlyServices stand_ins;
        const tls::Builder certificates;
        config::CompileServices services = stand_ins.services();
        // Only the TLS service is replaced by the real builder. The services hold a pointer to
        // this local, which outlives the compile call.
        services.tls = &certificates;
        auto snapshot = config::compile_with_active(std::move(*document), 1, policy, {policy.proxy_listen, {}}, nullptr,
                                                    {}, services);
        EXPECT_TRUE(snapshot) << (snapshot ? "" : snapshot.error().joined());
        return snapshot ? *snapshot : nullptr;
    }

    void start(std::shared_ptr<const config::Snapshot> snapshot) {
        // Port 0 lets the kernel pick a free one, so parallel runs do not collide.
        auto listener = server::Listener::bind(workers, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        ASSERT_TRUE(listener) << listener.error().joined();
        // Read before the listener is moved into the coroutine.
        port = listener->local_endpoint().port();
        server::TlsMode::Snapshot mode{std::make_shared<FixedSource>(std::move(snapshot)), false};
        asio::co_spawn(workers.executor(0),
                       server::serve_frontend(std::move(*listener), 2s, std::make_shared<TransportHandler>(), shutdown,
                                              base::Semaphore::create(8), counters, {}, mode),
                       [this](std::exception_ptr e, base::Status s) {
                           // An exception becomes a failed status, so the promise is fulfilled on
                           // either path and TearDown does not sit out its wait.
                           if (e) s = base::fail("exception");
                           result.set_value(std::move(s));
                       });
        workers.start();
        // Set last: if the bind assertion returns early, TearDown finds nothing to stop.
        started = true;
    }

    // The fixed mode of the administration listener: one configuration, cleartext to its own router.
    void start_fixed(std::shared_ptr<const tls::ServerConfig> config) {
        auto listener = server::Listener::bind(workers, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        ASSERT_TRUE(listener) << listener.error().joined();
        port = listener->local_endpoint().port();
        asio::co_spawn(
            workers.executor(0),
            server::serve_tls_with_plain_redirect(std::move(*listener), 2s, std::make_shared<TransportHandler>(),
                                                  std::make_shared<FixedAnswer>(), shutdown, std::move(config), 8),
            [this](std::exception_ptr e, base::Status s) {
                if (e) s = base::fail("exception");
                result.set_value(std::move(s));
            });
        workers.start();
        started = true;
    }

    fs::path root;
    server::Workers workers{1};
    base::CancellationToken shutdown;
    // Passed to the server by start only; under start_fixed these counts stay 0.
    std::shared_ptr<server::Counters> counters = std::make_shared<server::Counters>();
    std::promise<base::Status> result;
    std::uint16_t port = 0;
    bool started = false;
};

TEST_F(TlsFront, ServesHttp1OverTheConfigurationOfTheCurrentSnapshot) {
    auto snapshot = compile(true);
    ASSERT_TRUE(snapshot && snapshot->tls);
    start(snapshot);
    // The cast gives both elements the type const char*; a bare nullptr would leave the list's
    // element type undeducible. The null case sends no server name at all.
    for (const char* sni : {"unknown.test", static_cast<const char*>(nullptr)}) {
        const Outcome o = tls_request(port, sni);
        EXPECT_TRUE(o.handshake);
        EXPECT_EQ(o.alpn, "http/1.1");
        EXPECT_TRUE(o.response.starts_with("HTTP/1.1 200 OK\r\n")) << o.response;
        EXPECT_TRUE(o.response.ends_with("transport:1")) << o.response;
    }
    EXPECT_EQ(counters->tls_connections.load(), 2u);
    EXPECT_EQ(counters->tls_handshake_errors.load(), 0u);
}

TEST_F(TlsFront, NoConfigurationDropsTheConnectionUncounted) {
    auto snapshot = compile(false);
    ASSERT_TRUE(snapshot);
    ASSERT_FALSE(snapshot->tls);
    start(snapshot);
    const Outcome o = tls_request(port, "a.test");
    EXPECT_FALSE(o.handshake);
    // The connection is counted as accepted although it is dropped before TLS begins, so only the
    // two TLS counters stay at 0.
    EXPECT_EQ(counters->connections.load(), 1u);
    EXPECT_EQ(counters->tls_connections.load(), 0u);
    EXPECT_EQ(counters->tls_handshake_errors.load(), 0u);
}

TEST_F(TlsFront, ShutdownDuringTheHandshakeDropsItUncounted) {
    start(compile(true));
    asio::io_context io;
    tcp::socket silent(io);
    silent.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Waits up to 200 × 5 ms = 1 s for the accept. Cancelling earlier could stop the listener
    // before the connection is in its handshake, and the test would miss its case.
    for (int i = 0; i < 200 && counters->connections.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    const auto begun = std::chrono::steady_clock::now();
    shutdown.cancel();
    char byte = 0;
    boost::system::error_code ec;
    silent.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec);  // closed, without waiting for the drain or the handshake budget
    // The bound lies below the 2s given to serve_frontend, so a server that waited that time out
    // would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1500ms);
    EXPECT_EQ(counters->tls_handshake_errors.load(), 0u);
}

// Cleartext sent to the fixed-mode listener reaches the cleartext router on the same port, over
// several requests of one connection; TLS clients keep being served by the TLS router.
TEST_F(TlsFront, FixedModeAnswersCleartextWithItsOwnRouter) {
    auto snapshot = compile(true);
    ASSERT_TRUE(snapshot && snapshot->tls);
    // The address is that of the listener in compile's document, not of the port the test connects
    // to.
    auto config =
        tls::choose_server_config(*snapshot, std::nullopt, *net::parse_socket_address("127.0.0.1:8443"), false);
    ASSERT_TRUE(config);
    start_fixed(config);

    const Outcome secure = tls_request(port, "admin.test");
    EXPECT_TRUE(secure.handshake);
    EXPECT_TRUE(secure.response.ends_with("transport:1")) << secure.response;

    asio::io_context io;
    tcp::socket plain(io);
    plain.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Both requests go out in one write. The first leaves the connection open, the second asks for
    // its close, which ends the read loop with an error code.
    const std::string two = "GET /a HTTP/1.1\r\nhost: x\r\n\r\nGET /b HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
    asio::write(plain, asio::buffer(two));
    std::string answer;
    boost::system::error_code ec;
    char buf[4096];
    for (int i = 0; i < 100 && !ec; ++i) answer.append(buf, plain.read_some(asio::buffer(buf), ec));
    std::size_t answers = 0;
    // Stepping one character past each match keeps find from returning the same status line again.
    for (std::size_t at = 0; (at = answer.find("HTTP/1.1 308 ", at)) != std::string::npos; ++at) ++answers;
    EXPECT_EQ(answers, 2u) << answer;
    EXPECT_TRUE(answer.ends_with("cleartext")) << answer;
}

}  // namespace
