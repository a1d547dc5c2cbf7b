/*
 * Fetches the update manifest from servers on the loopback address and checks either the returned
 * text or the error. Each test starts its server first, builds a URL from the port it got, and
 * then drives the fetch on an io_context in the test's own thread. Server handlers and lookups run
 * beside that thread, so whatever they share with the test is atomic, guarded by a mutex or read
 * through the backend's own methods. Plain HTTP covers answers, limits, deadlines and name lookup,
 * and the last test repeats the path over TLS with certificates made on the spot.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "support/async.h"
#include "unit/tls/fixtures.h"
#include "unit/upstream/fake_backend.h"
#include "update_check/fetch.h"
#include "update_check/poll.h"

namespace update_check {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using upstream_test::FakeBackend;
using upstream_test::Peer;

// Every call gets its own io_context, so no timer or socket carries over to the next. Options are
// taken by value, which lets a test pass the same object several times. The dereference relies on
// test::run having produced a result.
base::Result<std::string> run_fetch(std::string url, FetchOptions options = {}) {
    asio::io_context io;
    return *test::run(io, fetch(std::move(url), std::move(options)));
}

std::string url_of(const FakeBackend& backend, std::string_view path = "/release.toml") {
    return "http://127.0.0.1:" + std::to_string(backend.port()) + std::string(path);
}

// A port on which nothing listens.
std::uint16_t closed_port() {
    // The socket is bound but never listens, so a connection to its port is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialisation leaves the port at 0, which asks the system to choose a free one.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Reads back the port the system chose, which arrives in network byte order and is converted
    // on return.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return ntohs(sa.sin_port);
}

// Far shorter than the ten seconds for which the unresponsive handlers below can hold a
// connection, so the deadline is what ends the fetch.
FetchOptions short_deadline() {
    FetchOptions options;
    options.deadline = 300ms;
    return options;
}

// Serves both as the body sent and as the text expected back, since a successful fetch returns the
// document unchanged.
const std::string kManifest = "[package]\nname = \"zel-gate\"\nversion = \"0.24.0\"\n";

// Anything passed as extra must be complete header lines, each ending in CRLF, because the blank
// line that closes the head follows directly.
std::string with_length(std::string status_line, const std::string& body, std::string extra = "") {
    return status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// Builds a body whose total size is not announced, so the reader has to count as it goes. Twenty
// chunks of 16 KiB make 320 KiB.
std::string chunked(std::string status_line, std::size_t chunks, std::size_t chunk_size) {
    std::string out = status_line + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string bytes(chunk_size, 'a');
    char size[32];
    // Chunk sizes are written in hexadecimal: 16384 becomes 4000.
    std::snprintf(size, sizeof size, "%zx\r\n", chunk_size);
    for (std::size_t i = 0; i < chunks; ++i) out += size + bytes + "\r\n";
    // A chunk of size zero marks the end of the body, so the answer is complete and fails for its
    // size alone.
    return out + "0\r\n\r\n";
}

TEST(Fetch, AnswersOfTheManifestServer) {
    const std::string too_large = "update version document is too large or incomplete: ";
    struct Case {
        const char* name;
        std::string answer;
        bool ok;
        std::string expected;  // the text, or the outermost error message (a prefix for *_prefix)
        bool prefix = false;
    };
    // The largest body that must still be accepted, which pins the limit as inclusive.
    const std::string at_limit(kMaxDocumentBytes, 'x');
    // The oversized answers arrive in three ways: with a length, in chunks and up to the end of
    // the stream. The short one promises 100 bytes and sends 10. The reason phrase in an error is
    // the standard one for the code, not the server's: 599 is sent with "Whatever" and reported as
    // unknown. The bytes ED A0 80 would encode U+D800, which UTF-8 forbids.
    const Case cases[] = {
        {"200", with_length("HTTP/1.1 200 OK", kManifest, "Content-Type: text/plain\r\n"), true, kManifest},
        {"200 read to the end of the stream", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kManifest, true,
         kManifest},
        {"206 is a success too", with_length("HTTP/1.1 206 Partial Content", "abc"), true, "abc"},
        {"empty 204", "HTTP/1.1 204 No Content\r\n\r\n", true, ""},
        {"a body of exactly the limit", with_length("HTTP/1.1 200 OK", at_limit), true, at_limit},
        {"404", with_length("HTTP/1.1 404 Not Found", "no"), false,
         "update version request returned HTTP 404 Not Found"},
        {"301 is not followed",
         with_length("HTTP/1.1 301 Moved Permanently", "", "Location: http://127.0.0.1:1/elsewhere\r\n"), false,
         "update version request returned HTTP 301 Moved Permanently"},
        {"500", with_length("HTTP/1.1 500 Internal Server Error", ""), false,
         "update version request returned HTTP 500 Internal Server Error"},
        {"a status without a standard phrase", with_length("HTTP/1.1 599 Whatever", ""), false,
         "update version request returned HTTP 599 <unknown status code>"},
        {"300 KiB with a length", with_length("HTTP/1.1 200 OK", std::string(300 * 1024, 'a')), false, too_large, true},
        {"chunked over the limit", chunked("HTTP/1.1 200 OK", 20, 16 * 1024), false, too_large, true},
        {"300 KiB up to the end of the stream",
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(300 * 1024, 'a'), false, too_large, true},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[package]\n", false, too_large, true},
        {"not UTF-8", with_length("HTTP/1.1 200 OK", "[package]\nversion = \"0.24.0\xff\"\n"), false,
         "update version document is not UTF-8"},
        {"a surrogate is not UTF-8", with_length("HTTP/1.1 200 OK", "\xed\xa0\x80"), false,
         "update version document is not UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh backend per case keeps the counts of heads and connections at the end of the
        // loop independent. When the handler returns, the connection closes, and the answers
        // without a length need that to mark their end.
        FakeBackend backend([&](Peer& peer, FakeBackend& self) {
            self.record(peer.read_head());
            peer.write(c.answer);
        });
        auto got = run_fetch(url_of(backend));
        if (c.ok) {
            ASSERT_TRUE(got) << got.error().joined();
            EXPECT_EQ(*got, c.expected);
        } else {
            ASSERT_FALSE(got);
            // For these cases the wording after the colon is left open and must merely be present.
            if (c.prefix) {
                EXPECT_TRUE(got.error().message().starts_with(c.expected)) << got.error().joined();
                EXPECT_GT(got.error().message().size(), c.expected.size()) << "the cause is named";
            } else {
                EXPECT_EQ(got.error().message(), c.expected) << got.error().joined();
            }
        }
        // One GET with the checker's headers, never a second request.
        const auto heads = backend.heads();
        // Has to stop the test on failure, since the lines below read heads[0].
        ASSERT_EQ(heads.size(), 1u);
        EXPECT_TRUE(heads[0].starts_with("GET /release.toml HTTP/1.1\r\n")) << heads[0];
        EXPECT_NE(heads[0].find("\r\nAccept: text/plain, text/x-toml;q=0.9\r\n"), std::string::npos) << heads[0];
        EXPECT_NE(heads[0].find("\r\nUser-Agent: ZelGate/0.23.3 update-check\r\n"), std::string::npos) << heads[0];
        EXPECT_NE(heads[0].find("\r\nHost: 127.0.0.1:" + std::to_string(backend.port()) + "\r\n"), std::string::npos)
            << heads[0];
        // Counts connections where the check above counts requests, so a retry that connected and
        // sent nothing would show up too.
        EXPECT_EQ(backend.accepted(), 1);
    }
}

TEST(Fetch, ConnectionFailuresAndDeadlines) {
    // Refused.
    auto refused = run_fetch("http://127.0.0.1:" + std::to_string(closed_port()) + "/release.toml");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "update version request failed");
    // A refused connection keeps its underlying reason as a cause, in contrast to the timeout
    // below, whose chain is a single message.
    EXPECT_FALSE(refused.error().causes().empty());

    // Accepted and never answered: the deadline ends the whole check.
    FakeBackend silent([](Peer& peer, FakeBackend& self) {
        self.record(peer.read_head());
        // Holds the connection open without an answer, for up to 1000 steps of 10 ms. Checking
        // stopping() at each step lets the backend shut down early.
        for (int i = 0; i < 1000 && !self.stopping(); ++i) std::this_thread::sleep_for(10ms);
    });
    auto timed_out = run_fetch(url_of(silent), short_deadline());
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().chain(), std::vector<std::string>{"update check timed out"});
    // The request did arrive, so the time ran out while waiting for the answer and not while
    // connecting.
    EXPECT_EQ(silent.heads().size(), 1u);

    // A head that never ends counts against the same deadline.
    FakeBackend trickle([](Peer& peer, FakeBackend& self) {
        peer.read_head();
        // A status line with no blank line after it leaves the head unfinished, so receiving some
        // bytes must not extend the deadline.
        peer.write("HTTP/1.1 200 OK\r\n");
        for (int i = 0; i < 1000 && !self.stopping(); ++i) std::this_thread::sleep_for(10ms);
    });
    auto half_head = run_fetch(url_of(trickle), short_deadline());
    ASSERT_FALSE(half_head);
    EXPECT_EQ(half_head.error().message(), "update check timed out");
}

TEST(Fetch, NamesGoThroughTheGivenLookupExceptLiteralsAndReservedNames) {
    FakeBackend backend([](Peer& peer, FakeBackend& self) {
        self.record(peer.read_head());
        peer.write(with_length("HTTP/1.1 200 OK", kManifest));
    });
    // The lookup does not run on the loop's thread, hence the atomic counter and the mutex around
    // the name. The lambda captures them by reference, so copies of the options all report to the
    // same place.
    std::atomic<int> lookups{0};
    std::mutex mutex;
    std::string looked_up;
    FetchOptions options;
    options.lookup = [&](const std::string& name) -> base::Result<std::vector<net::IpAddress>> {
        ++lookups;
        std::lock_guard lock(mutex);
        looked_up = name;
        return std::vector<net::IpAddress>{*net::parse_ip_address("127.0.0.1")};
    };
    const std::string port = std::to_string(backend.port());

    auto by_name = run_fetch("http://updates.test:" + port + "/release.toml", options);
    ASSERT_TRUE(by_name) << by_name.error().joined();
    EXPECT_EQ(lookups.load(), 1);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(looked_up, "updates.test");
    }
    EXPECT_NE(backend.heads().at(0).find("\r\nHost: updates.test:" + port + "\r\n"), std::string::npos);

    auto literal = run_fetch("http://127.0.0.1:" + port + "/release.toml", options);
    ASSERT_TRUE(literal) << literal.error().joined();
    // Still one: an address in the URL is used directly.
    EXPECT_EQ(lookups.load(), 1);

    // The reserved top-level name is recognised on its own, below other labels, in capitals and
    // with a trailing dot.
    for (const std::string host : {"updates.zelgate.invalid", "invalid", "a.INVALID", "x.invalid."}) {
        SCOPED_TRACE(host);
        auto reserved = run_fetch("https://" + host + "/release.toml", options);
        ASSERT_FALSE(reserved);
        EXPECT_EQ(reserved.error().message(), "update version request failed");
    }
    // Neither count moved for the reserved names. The two connections belong to the fetch by name
    // and the fetch by address.
    EXPECT_EQ(lookups.load(), 1);
    EXPECT_EQ(backend.accepted(), 2);

    // Names that merely contain the word are looked up.
    auto lookalike = run_fetch("http://notinvalid:" + port + "/release.toml", options);
    ASSERT_TRUE(lookalike) << lookalike.error().joined();
    EXPECT_EQ(lookups.load(), 2);
}

TEST(Fetch, ALookupThatNeverAnswersHoldsNeitherTheCheckNorTheLoop) {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    // Shared ownership keeps this flag alive for as long as the lookup holds its copy. The mutex,
    // condition variable and release flag are captured by reference, so the test must outlast the
    // lookup.
    auto returned = std::make_shared<std::atomic<bool>>(false);
    FetchOptions options;
    options.deadline = 300ms;
    options.lookup = [&, returned](const std::string&) -> base::Result<std::vector<net::IpAddress>> {
        std::unique_lock lock(mutex);
        // Blocks far beyond the 300 ms deadline, yet ends by itself after 30 s should nobody
        // release it. The predicate guards against spurious wake-ups.
        cv.wait_for(lock, 30s, [&] { return release; });
        returned->store(true);
        return base::fail("late");
    };
    {
        // The io_context ends with this scope: nothing it owns waits for the blocked lookup.
        asio::io_context io;
        auto got = *test::run(io, fetch("http://stuck.test/release.toml", options));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "update check timed out");
    }
    // Checked once the io_context is gone. Had its destruction waited for the lookup, the flag
    // would already be set.
    EXPECT_FALSE(returned->load()) << "the lookup is still blocked";
    {
        // Setting the flag under the mutex means the waiting thread cannot miss it between testing
        // the predicate and going to sleep.
        std::lock_guard lock(mutex);
        release = true;
    }
    cv.notify_all();
    // Let the lookup thread finish before the state it uses goes away.
    for (int i = 0; i < 500 && !returned->load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(returned->load());
    // The flag is set while the lookup still holds the mutex, so this pause gives it time to
    // unlock and return before the mutex is destroyed.
    std::this_thread::sleep_for(20ms);
}

TEST(Fetch, HttpsTrustsTheSystemRootsAndTheGivenOneAndChecksTheName) {
    tls_test::Key key;
    tls_test::CertSpec spec = tls_test::san({"updates.test"});
    // The address is listed as well, because a connection by address is checked against the
    // certificate's IP entries and not its DNS names.
    spec.ips = {"127.0.0.1"};
    const std::string cert = tls_test::certificate(spec, key);
    const std::string other = tls_test::certificate(tls_test::san({"other.test"}), key);
    using tls_test::OpenSslServer;
    OpenSslServer server(cert, key.pem(), OpenSslServer::Mode::files, {{"release.toml", kManifest}});
    OpenSslServer other_server(other, key.pem(), OpenSslServer::Mode::files, {{"release.toml", kManifest}});
    // Sends every name to the loopback address, so the name in the URL matters for the certificate
    // check and not for where the connection goes.
    const auto loopback = [](const std::string&) -> base::Result<std::vector<net::IpAddress>> {
        return std::vector<net::IpAddress>{*net::parse_ip_address("127.0.0.1")};
    };

    struct Case {
        const char* name;
        std::uint16_t port;
        const char* host;
        std::optional<std::string> root;
        bool ok;
    };
    // Each certificate also acts as the root handed to the client. In the last case the other
    // certificate is itself trusted, so the name mismatch alone must cause the refusal.
    const Case cases[] = {
        {"the test root, by name", server.port(), "updates.test", cert, true},
        {"the test root, by address", server.port(), "127.0.0.1", cert, true},
        {"an untrusted certificate", server.port(), "updates.test", std::nullopt, false},
        {"a trusted certificate for another name", other_server.port(), "updates.test", other, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ten seconds leave ample room for a handshake, so a failure here is not a timeout.
        FetchOptions options{.extra_ca_pem = c.root, .deadline = 10s, .lookup = loopback};
        auto got =
            run_fetch("https://" + std::string(c.host) + ":" + std::to_string(c.port) + "/release.toml", options);
        if (c.ok) {
            ASSERT_TRUE(got) << got.error().joined();
            EXPECT_EQ(*got, kManifest);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), "update version request failed");
            // The outermost message is the general one. OpenSSL's reason sits among the causes, so
            // it is searched for in the joined text.
            EXPECT_NE(got.error().joined().find("certificate verify failed"), std::string::npos)
                << got.error().joined();
        }
    }

    // The whole check over TLS.
    asio::io_context io;
    // Goes one step further than the fetch: the version is also extracted from the manifest that
    // was served.
    auto version = *test::run(io, check_once("https://updates.test:" + std::to_string(server.port()) + "/release.toml",
                                             FetchOptions{.extra_ca_pem = cert, .deadline = 10s, .lookup = loopback}));
    ASSERT_TRUE(version) << version.error().joined();
    EXPECT_EQ(*version, "0.24.0");
}

}  // namespace
}  // namespace update_check
