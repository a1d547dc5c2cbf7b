/*
 * Runs docker::fetch against a FakeBackend on loopback and checks the Observation it returns.
 * run_fetch drives one fetch to its end on an io_context of its own, so a test is plain blocking
 * code while the backend's handler plays a scripted reply. A failed fetch still gives an
 * Observation, with ok false and the reason in error, and the token must not appear in that text.
 * Further tests cover the two timeouts, an unreachable agent and a bad TLS pin.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "docker/fetch.h"
#include "support/async.h"
#include "unit/upstream/fake_backend.h"

namespace docker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using upstream_test::FakeBackend;
using upstream_test::Peer;

const std::string kToken = "secret-token-0123456789-abcdef";

// The older form: the service carries public_port and bind_ip in place of a bindings list, and the
// fetch has to return them as one binding.
const std::string kInventory =
    R"({"agent_version":"1","hostname":"h","observed_at":"t","services":[{"key":"web","technical_name":"web",)"
    R"("container_id":"c","container_name":"n","image":"i","private_port":80,"protocol":"tcp","public_port":8080,)"
    R"("bind_ip":"0.0.0.0"}]})";

std::string with_length(std::string status_line, const std::string& body) {
    return status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// suffix goes straight behind the port, to try endpoints with trailing slashes.
Agent agent_at(std::uint16_t port, std::string suffix = "") {
    Agent agent;
    agent.id = "edge";
    agent.endpoint = "http://127.0.0.1:" + std::to_string(port) + suffix;
    agent.token = kToken;
    return agent;
}

Observation run_fetch(Agent agent, FetchOptions options = {}) {
    asio::io_context io;
    return *test::run(io, fetch(std::move(agent), options));
}

TEST(Fetch, RepliesOfTheAgent) {
    struct Case {
        const char* name;
        std::string answer;
        std::string error;  // "" for success
    };
    // Errors are compared as prefixes, which leaves the wording of the parser or transport open. A
    // 204 passes the status check and then fails as an inventory, since its body is empty; the
    // last reply promises 100 bytes and sends one.
    const Case cases[] = {
        {"200 with an inventory in the older form", with_length("HTTP/1.1 200 OK", kInventory), ""},
        {"204 without body", "HTTP/1.1 204 No Content\r\n\r\n", "invalid Docker agent inventory: "},
        {"404 without reading the body", with_length("HTTP/1.1 404 Not Found", "nope"),
         "Docker agent returned 404 Not Found"},
        {"302 is not followed", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n",
         "Docker agent returned 302 Found"},
        {"401", with_length("HTTP/1.1 401 Unauthorized", ""), "Docker agent returned 401 Unauthorized"},
        {"a document that fails a check",
         with_length("HTTP/1.1 200 OK", R"({"agent_version":"1","hostname":"h","observed_at":"t","services":[],)"
                                        R"("public_ip":"127.0.0.1"})"),
         "Docker agent returned unusable primary IP"},
        {"one byte over the limit", with_length("HTTP/1.1 200 OK", std::string(kMaxInventoryBytes + 1, ' ')),
         "Docker agent body error: length limit exceeded"},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", "Docker agent body error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackend backend([&](Peer& peer, FakeBackend& self) {
            self.record(peer.read_head());
            peer.write(c.answer);
        });
        // The slashes must not reach the request line, checked below as /v1/inventory.
        const Observation got = run_fetch(agent_at(backend.port(), "//"));
        EXPECT_EQ(got.agent_id, "edge");
        EXPECT_GT(got.checked_at_unix_ms, 0u);
        if (c.error.empty()) {
            ASSERT_TRUE(got.ok) << got.error.value_or("");
            ASSERT_TRUE(got.inventory);
            EXPECT_FALSE(got.error);
            EXPECT_EQ(got.inventory->services.at(0).bindings, (std::vector<Binding>{{"0.0.0.0", 8080}}));
        } else {
            EXPECT_FALSE(got.ok);
            EXPECT_FALSE(got.inventory);
            ASSERT_TRUE(got.error);
            EXPECT_TRUE(got.error->starts_with(c.error)) << *got.error;
            EXPECT_EQ(got.error->find(kToken), std::string::npos);
        }
        const auto heads = backend.heads();
        // One request per fetch, so a failed reply is not retried.
        ASSERT_EQ(heads.size(), 1u);
        EXPECT_TRUE(heads[0].starts_with("GET /v1/inventory HTTP/1.1\r\n")) << heads[0];
        EXPECT_NE(heads[0].find("\r\nAuthorization: Bearer " + kToken + "\r\n"), std::string::npos) << heads[0];
        EXPECT_NE(heads[0].find("\r\nAccept: application/json\r\n"), std::string::npos) << heads[0];
        EXPECT_EQ(heads[0].find("User-Agent"), std::string::npos) << heads[0];
    }
}

TEST(Fetch, TheHeadAndTheWholeFetchAreBounded) {
    FetchOptions options;
    // The reply's head must be there within 200 ms, the whole reply within 600 ms.
    options.head_timeout = 200ms;
    options.total_timeout = 600ms;
    const std::string timed_out = "Docker agent request timed out: deadline has elapsed";
    {
        // Reads the request and never answers, so the head timeout applies. The loop watches
        // stopping() so that the handler can end with the backend.
        FakeBackend silent([](Peer& peer, FakeBackend& self) {
            peer.read_head();
            while (!self.stopping()) std::this_thread::sleep_for(10ms);
        });
        const auto got = run_fetch(agent_at(silent.port()), options);
        EXPECT_EQ(got.error, timed_out);
    }
    {
        FakeBackend trickle([](Peer& peer, FakeBackend& self) {
            peer.read_head();
            peer.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
            // The head comes at once, then a byte every 20 ms, about 4 s in all and never the
            // promised 1,000 bytes. No single pause is long, so a limit on each read would not
            // help; the total timeout has to end it.
            for (int i = 0; i < 200 && !self.stopping(); ++i) {
                peer.write(" ");
                std::this_thread::sleep_for(20ms);
            }
        });
        const auto got = run_fetch(agent_at(trickle.port()), options);
        EXPECT_EQ(got.error, timed_out);
    }
}

TEST(Fetch, UnreachableAgentAndPinSetup) {
    // A port nothing listens on: the transport error, never the token.
    FakeBackend closed([](Peer&, FakeBackend&) {});
    const std::uint16_t port = closed.port();
    Agent agent = agent_at(port);
    agent.endpoint = "http://127.0.0.1:1";
    auto got = run_fetch(agent);
    EXPECT_FALSE(got.ok);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->find(kToken), std::string::npos);

    agent.endpoint = "https://127.0.0.1:1";
    // 64 characters, so the length is right and the hyphen alone makes it invalid. The pin's
    // message in place of a transport error shows that it is checked before connecting.
    agent.tls_fingerprint_sha256 = std::string(63, 'a') + "-";
    got = run_fetch(agent);
    EXPECT_EQ(got.error, "Docker agent TLS fingerprint must be a SHA-256 hex value");
}

}  // namespace
}  // namespace docker
