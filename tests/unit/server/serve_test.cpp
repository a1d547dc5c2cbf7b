// The accept loop and connection serving in process: leases, counters, limits, handler failures
// and shutdown, seen from a plain blocking client.
#include "server/serve.h"

#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/logging.h"
#include "server/extensions.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Reads a request body in a task of its own, after `delay`, and reports what it got.
asio::awaitable<void> read_later(http::Body body, std::chrono::milliseconds delay, std::promise<std::string>* out) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto frame = co_await body.next();
    out->set_value(frame ? (frame->is_data() ? std::string(frame->data) : "end") : frame.error().message());
}

// Two data frames of unknown total length; after the second it knows that only the end is left.
class KnowsItsEnd final : public http::BodySource {
public:
    explicit KnowsItsEnd(std::atomic<int>& pulls) : pulls_(pulls) {}
    asio::awaitable<base::Result<http::Frame>> next() override {
        const int n = ++pulls_;
        if (n == 1) co_return http::Frame::make_data("abc");
        if (n == 2) co_return http::Frame::make_data("de");
        co_return http::Frame::make_end();
    }
    bool is_end_stream() const override { return pulls_ >= 2; }

private:
    std::atomic<int>& pulls_;
};

// "abc", then, once `release` is set (looked at every 10 ms, for at most 10 s), its end.
class HeldBody final : public http::BodySource {
public:
    explicit HeldBody(std::atomic<bool>& release) : release_(release) {}
    asio::awaitable<base::Result<http::Frame>> next() override {
        if (!sent_) {
            sent_ = true;
            co_return http::Frame::make_data("abc");
        }
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (int i = 0; i < 1000 && !release_; ++i) {
            timer.expires_after(10ms);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return http::Frame::make_end();
    }

private:
    std::atomic<bool>& release_;
    bool sent_ = false;
};

// Answers "/keep" by keeping the request's lease; "/held" with a body held half-way; "/slow" after 1 s; "/read-then-interim"
// with an interim status when reading the body failed; "/throw" by throwing; "/background-*" by
// answering at once while a task of its own still holds the request body; anything else by
// listing the connection facts it got.
class Handler final : public server::Handler {
public:
    asio::awaitable<http::Response> handle(http::Request& request) override {
        if (request.target == "/throw") throw std::runtime_error("handler bug");
        if (request.target == "/knows-its-end") {
            http::Response r;
            r.body = http::Body::from_source(std::make_unique<KnowsItsEnd>(pulls));
            co_return r;
        }
        if (request.target.starts_with("/background")) {
            const auto delay = request.target == "/background-later" ? 200ms : 0ms;
            asio::co_spawn(co_await asio::this_coro::executor, read_later(std::move(request.body), delay, &body_result),
                           asio::detached);
            co_return http::Response();
        }
        if (request.target == "/frames") {
            // "<frames> <body>": how many data frames the body came in, then its bytes.
            std::size_t frames = 0;
            std::string body;
            for (;;) {
                auto frame = co_await request.body.next();
                if (!frame || frame->is_end()) break;
                if (frame->is_data()) {
                    ++frames;
                    body += frame->data;
                }
            }
            http::Response r;
            r.body = http::Body::from_string(std::to_string(frames) + " " + body);
            co_return r;
        }
        if (request.target == "/read-then-interim") {
            auto frame = co_await request.body.next();
            http::Response r;
            r.status = frame ? 200 : 100;
            co_return r;
        }
        if (request.target == "/held") {
            http::Response r;
            r.body = http::Body::from_source(std::make_unique<HeldBody>(release_held));
            co_return r;
        }
        if (request.target == "/slow") {
            // Long enough that the test's pauses never outlast it on a loaded machine, and well within the
            // two seconds the listener drains for.
            slow_started = true;
            asio::steady_timer timer(co_await asio::this_coro::executor, 1s);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            slow_answered = true;
        }
        http::Response r;
        if (request.target == "/keep") {
            std::lock_guard lock(mutex);
            kept = *request.extensions.get<server::SharedLease>();
        }
        const auto& ext = request.extensions;
        std::string facts = std::to_string(ext.size());
        if (auto* p = ext.get<server::PeerAddr>()) facts += " peer:" + std::to_string(p->address.port);
        if (auto* l = ext.get<server::LocalAddr>()) facts += " local:" + std::to_string(l->address.port);
        if (auto* t = ext.get<server::Transport>()) facts += " transport:" + std::to_string(t->value);
        if (auto* s = ext.get<server::ServerShutdown>()) facts += s->token.is_cancelled() ? " stopping" : " running";
        r.body = http::Body::from_string(facts);
        co_return r;
    }

    std::mutex mutex;
    server::SharedLease kept;
    std::promise<std::string> body_result;
    std::atomic<int> pulls{0};
    std::atomic<bool> slow_started{false};
    std::atomic<bool> slow_answered{false};
    std::atomic<bool> release_held{false};
};

class Served : public ::testing::Test {
protected:
    void start(std::size_t limit) {
        auto listener = server::Listener::bind(workers, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        ASSERT_TRUE(listener) << listener.error().joined();
        port = listener->local_endpoint().port();
        for (auto& acceptor : listener->acceptors()) listen_fds.push_back(acceptor->native_handle());
        asio::co_spawn(workers.executor(0), server::serve(std::move(*listener), 2s, handler, shutdown, limit, counters),
                       [this](std::exception_ptr e, base::Status s) {
                           if (e) s = base::fail("exception");
                           result.set_value(std::move(s));
                       });
        workers.start();
    }

    base::Status stop() {
        shutdown.cancel();
        auto f = result.get_future();
        EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
        return f.get();
    }

    void TearDown() override {
        if (!shutdown.is_cancelled()) stop();
        workers.stop();
        workers.join();
    }

    // Connects, sends, reads until the peer closes or the answer is complete ("\r\n\r\n" + body).
    std::string exchange(tcp::socket& s, const std::string& request) {
        asio::write(s, asio::buffer(request));
        std::string out;
        char buf[4096];
        boost::system::error_code ec;
        while (true) {
            const auto head_end = out.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const auto cl = out.find("content-length: ");
                if (cl != std::string::npos) {
                    const auto len = std::stoul(out.substr(cl + 16));
                    if (out.size() >= head_end + 4 + len) return out;
                }
            }
            const auto n = s.read_some(asio::buffer(buf), ec);
            if (ec) return out;
            out.append(buf, n);
        }
    }

    tcp::socket connect() {
        tcp::socket s(client_io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        return s;
    }

    // True when a new connection to the listener's port is refused.
    bool connect_refused() {
        tcp::socket s(client_io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        return ec == asio::error::connection_refused;
    }

    // True when the server closed the socket without answering.
    bool refused(tcp::socket& s) {
        boost::system::error_code ec;
        asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")), ec);
        char c;
        s.read_some(asio::buffer(&c, 1), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }

    template <typename Pred>
    static bool eventually(Pred pred) {
        for (int i = 0; i < 200; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return pred();
    }

    server::Workers workers{2};
    asio::io_context client_io;
    std::shared_ptr<Handler> handler = std::make_shared<Handler>();
    std::shared_ptr<server::Counters> counters = std::make_shared<server::Counters>();
    base::CancellationToken shutdown;
    std::promise<base::Status> result;
    unsigned short port = 0;
    std::vector<int> listen_fds;
};

TEST_F(Served, EveryRequestCarriesTheConnectionFacts) {
    start(4);
    auto s = connect();
    const auto local = s.local_endpoint().port();
    for (int i = 0; i < 2; ++i) {
        const auto answer = exchange(s, "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_TRUE(answer.ends_with("5 peer:" + std::to_string(local) + " local:" + std::to_string(port) +
                                     " transport:0 running"))
            << answer;
    }
    EXPECT_EQ(counters->connections.load(), 1u);
    EXPECT_EQ(counters->active_connections.load(), 1u);
    s.close();
    EXPECT_TRUE(eventually([&] { return counters->active_connections.load() == 0; }));
}

TEST_F(Served, ABodyThatKnowsItsEndEndsWithItsLastBytes) {
    start(8);
    auto s = connect();
    asio::write(s, asio::buffer(std::string("GET /knows-its-end HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string out;
    char buf[4096];
    boost::system::error_code ec;
    while (out.find("\r\n0\r\n\r\n") == std::string::npos && !ec) out.append(buf, s.read_some(asio::buffer(buf), ec));
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(out.ends_with("\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")) << out;
    EXPECT_EQ(handler->pulls.load(), 2) << "the end was never asked for";
    // The connection goes on.
    EXPECT_NE(exchange(s, "GET /facts HTTP/1.1\r\nHost: x\r\n\r\n").find("200 OK"), std::string::npos);
}

// Tiny chunks that arrive together are one frame, not one each: the cost of a body follows its
// bytes, not its framing. The request after the body, sent in the same write, stays intact.
TEST_F(Served, ChunksReceivedTogetherComeAsOneFrame) {
    start(8);
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
    };
    std::vector<Case> cases = {{"2,000 one-byte chunks", {}}, {"chunks of 1 to 200 bytes with extensions", {}}};
    for (int i = 0; i < 2000; ++i) cases[0].chunks.push_back(std::string(1, static_cast<char>('a' + i % 26)));
    for (int i = 1; i <= 200; i += 7)
        cases[1].chunks.push_back(std::string(static_cast<std::size_t>(i), static_cast<char>('A' + i % 26)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string wire = "POST /frames HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
        std::string expected;
        for (const auto& chunk : c.chunks) {
            wire += fmt::format("{:x}", chunk.size());
            if (chunk.size() % 3 == 0) wire += ";ext=\"v\"";
            wire += "\r\n" + chunk + "\r\n";
            expected += chunk;
        }
        wire += "0\r\nx-trailer: t\r\n\r\n";
        wire += "GET /facts HTTP/1.1\r\nHost: x\r\n\r\n";
        auto s = connect();
        asio::write(s, asio::buffer(wire));
        // Both answers: each head, then as many bytes as its content-length says.
        std::vector<std::string> bodies;
        std::string in;
        char buf[4096];
        boost::system::error_code ec;
        while (bodies.size() < 2 && !ec) {
            const auto head_end = in.find("\r\n\r\n");
            const auto cl = in.find("content-length: ");
            if (head_end != std::string::npos && cl != std::string::npos && cl < head_end) {
                const auto length = std::stoul(in.substr(cl + 16));
                if (in.size() >= head_end + 4 + length) {
                    bodies.push_back(in.substr(head_end + 4, length));
                    in.erase(0, head_end + 4 + length);
                    continue;
                }
            }
            in.append(buf, s.read_some(asio::buffer(buf), ec));
        }
        ASSERT_EQ(bodies.size(), 2u) << ec.message();
        const auto space = bodies[0].find(' ');
        ASSERT_NE(space, std::string::npos) << bodies[0];
        EXPECT_EQ(bodies[0].substr(space + 1), expected);
        // At most one frame per read of the connection's buffer.
        EXPECT_LE(std::stoul(bodies[0].substr(0, space)), 4u) << "frames for " << c.chunks.size() << " chunks";
        EXPECT_TRUE(bodies[1].ends_with("transport:0 running")) << bodies[1];
    }
}

TEST_F(Served, ALeaseHeldBeyondItsConnectionKeepsThePermit) {
    start(1);
    {
        auto s = connect();
        EXPECT_NE(exchange(s, "GET /keep HTTP/1.1\r\nHost: t\r\n\r\n").find("200 OK"), std::string::npos);
    }
    // The connection is gone, its lease is not: the only permit stays taken.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(counters->active_connections.load(), 1u);
    {
        auto s = connect();
        EXPECT_TRUE(refused(s));
    }
    EXPECT_TRUE(eventually([&] { return counters->rejected_connections.load() == 1; }));
    {
        std::lock_guard lock(handler->mutex);
        handler->kept.reset();
    }
    EXPECT_EQ(counters->active_connections.load(), 0);
    auto s = connect();
    EXPECT_NE(exchange(s, "GET / HTTP/1.1\r\nHost: t\r\n\r\n").find("200 OK"), std::string::npos);
}

TEST_F(Served, AHandlerThatThrowsGetsA500AndTheServerGoesOn) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    const auto log = base::logging::get("zel_gate::server");
    log->sinks().push_back(sink);
    start(4);
    {
        auto s = connect();
        const auto answer = exchange(s, "GET /throw HTTP/1.1\r\nHost: t\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << answer;
        EXPECT_NE(answer.find("connection: close"), std::string::npos);
    }
    auto s = connect();
    EXPECT_NE(exchange(s, "GET / HTTP/1.1\r\nHost: t\r\n\r\n").find("200 OK"), std::string::npos);
    log->sinks().pop_back();
    // the failure is reported with its text, not swallowed
    const auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[error]"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("request handler failed: handler bug"), std::string::npos) << lines[0];
}

TEST_F(Served, ABodyReadInFlightWhenTheExchangeEndsFailsCleanly) {
    start(4);
    {
        auto s = connect();
        // The body never comes: the background read is still waiting when the answer is done.
        const auto answer = exchange(s, "POST /background-now HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n");
        EXPECT_NE(answer.find("connection: close"), std::string::npos) << answer;
    }
    auto f = handler->body_result.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_NE(f.get(), "end");
    EXPECT_TRUE(eventually([&] { return counters->active_connections.load() == 0; }));
}

TEST_F(Served, ABodyKeptPastTheExchangeCanNoLongerBeRead) {
    start(4);
    auto s = connect();
    const auto answer = exchange(s, "POST /background-later HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\n");
    EXPECT_NE(answer.find("connection: close"), std::string::npos) << answer;
    auto f = handler->body_result.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), "request body is no longer available");
}

TEST_F(Served, ShutdownClosesIdleConnectionsLingeringAndStopsAccepting) {
    start(4);
    auto idle = connect();
    EXPECT_NE(exchange(idle, "GET / HTTP/1.1\r\nHost: t\r\n\r\n").find("running"), std::string::npos);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop());
    // Nothing to drain, but the idle connection closes lingering: its sending side first, then
    // what its client (which keeps its end open here) may still send is dropped for two seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    char c;
    boost::system::error_code ec;
    idle.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();  // a clean end, never a reset
    tcp::socket late(client_io);
    late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(counters->active_connections.load(), 0);
}

TEST_F(Served, AConnectionEndingWithErrorsLogsOneEvent) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    const auto log = base::logging::get("zel_gate::server");
    const auto level = log->level();
    log->sinks().push_back(sink);
    log->set_level(spdlog::level::debug);
    start(4);
    auto s = connect();
    // A broken chunk fails the body read; the handler then gives no final answer either.
    const std::string answer =
        exchange(s, "POST /read-then-interim HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 ")) << answer;
    s.close();
    EXPECT_TRUE(stop());
    log->sinks().pop_back();
    log->set_level(level);
    const auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("HTTP/1 connection closed error="), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("interim"), std::string::npos) << lines[0];
}

TEST_F(Served, WhileDrainingNewConnectionsAreRefused) {
    start(4);
    auto busy = connect();
    asio::write(busy, asio::buffer(std::string("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n")));
    EXPECT_TRUE(eventually([&] { return handler->slow_started.load(); }));
    shutdown.cancel();
    // Every worker's listening socket is closed while the slow request still holds the drain open:
    // a new connection is refused by the kernel instead of waiting in a backlog nobody serves.
    EXPECT_TRUE(eventually([&] { return connect_refused(); }));
    EXPECT_FALSE(handler->slow_answered.load());
    const std::string answer = exchange(busy, "");
    EXPECT_NE(answer.find("connection: close"), std::string::npos) << answer;
    EXPECT_NE(answer.find("stopping"), std::string::npos) << answer;
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());
    EXPECT_EQ(counters->connections.load(), 1u);
}

// A response whose head promised keep-alive before the drain began: the connection closes after it
// instead of waiting for another request, and a request its client sends right after the answer
// is dropped without an answer and without a reset.
TEST_F(Served, ADrainClosesAKeepAliveConnectionAfterTheResponseInProgress) {
    start(4);
    auto s = connect();
    asio::write(s, asio::buffer(std::string("GET /held HTTP/1.1\r\nHost: t\r\n\r\n")));
    std::string in;
    char buf[4096];
    boost::system::error_code ec;
    while (in.find("3\r\nabc\r\n") == std::string::npos && !ec) in.append(buf, s.read_some(asio::buffer(buf), ec));
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(in.find("connection: close"), std::string::npos) << in;
    shutdown.cancel();
    ASSERT_TRUE(eventually([&] { return connect_refused(); }));
    handler->release_held = true;
    while (!in.ends_with("\r\n0\r\n\r\n") && !ec) in.append(buf, s.read_some(asio::buffer(buf), ec));
    ASSERT_FALSE(ec) << ec.message();
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: t\r\n\r\n")), ec);
    EXPECT_FALSE(ec) << ec.message();
    std::string after;
    for (;;) {
        const auto n = s.read_some(asio::buffer(buf), ec);
        if (ec) break;
        after.append(buf, n);
    }
    EXPECT_EQ(ec, asio::error::eof) << ec.message();  // a clean end, never a reset
    EXPECT_EQ(after, "");
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get());
}

TEST_F(Served, AnAcceptFailureEndsTheListenerAndAbortsItsConnections) {
    start(4);
    auto idle = connect();
    EXPECT_NE(exchange(idle, "GET / HTTP/1.1\r\nHost: t\r\n\r\n").find("running"), std::string::npos);
    // A listening socket shut down for reading fails every accept (EINVAL).
    ASSERT_EQ(::shutdown(listen_fds.front(), SHUT_RD), 0);
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    const base::Status status = f.get();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().joined(), "listener accept failed: Invalid argument");
    char c;
    boost::system::error_code ec;
    idle.read_some(asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
    EXPECT_EQ(counters->active_connections.load(), 0);
    shutdown.cancel();  // the listener already ended
}

TEST(Listener, BindFailsWithTheSystemsTextUnderTheAddress) {
    server::Workers workers(1);
    auto first = server::Listener::bind(workers, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(first);
    auto bad = server::Listener::bind(workers, tcp::endpoint(asio::ip::make_address("192.0.2.1"), 0));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain(),
              (std::vector<std::string>{"cannot listen on 192.0.2.1:0", "Cannot assign requested address"}));
}

// A socket of another server, listening with SO_REUSEPORT as this server's own sockets do.
tcp::acceptor foreign_listener(asio::io_context& io, const tcp::endpoint& at) {
    tcp::acceptor a(io, at.protocol());
    a.set_option(asio::socket_base::reuse_address(true));
    a.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    a.bind(at);
    a.listen();
    return a;
}

// The kernel would split connections between two servers sharing a port: a listener refuses any
// address another socket listens on, whoever holds it, and only that.
TEST(Listener, RefusesAnAddressSomeoneElseListensOn) {
    server::Workers workers(2);
    asio::io_context io;
    const auto loopback = asio::ip::make_address("127.0.0.1");
    struct Case {
        const char* name;
        std::function<std::any(std::uint16_t)> occupy;  // holds the port while the case runs
    };
    const std::vector<Case> cases = {
        {"another server's SO_REUSEPORT socket",
         [&](std::uint16_t port) { return std::make_shared<tcp::acceptor>(foreign_listener(io, {loopback, port})); }},
        {"another server's SO_REUSEPORT socket on the wildcard address",
         [&](std::uint16_t port) {
             return std::make_shared<tcp::acceptor>(foreign_listener(io, {asio::ip::address_v4::any(), port}));
         }},
        {"a listener of this process",
         [&](std::uint16_t port) {
             return std::make_shared<server::Listener>(*server::Listener::bind(workers, {loopback, port}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t port = 0;
        {
            auto probe = server::Listener::bind(workers, {loopback, 0});
            ASSERT_TRUE(probe);
            port = probe->local_endpoint().port();
        }
        std::any held = c.occupy(port);
        auto second = server::Listener::bind(workers, {loopback, port});
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().chain(),
                  (std::vector<std::string>{"another process already listens on 127.0.0.1:" + std::to_string(port),
                                            "Address already in use"}));
        held.reset();
        auto again = server::Listener::bind(workers, {loopback, port});
        ASSERT_TRUE(again) << again.error().joined();
        EXPECT_EQ(again->acceptors().size(), 2u);
    }
}

// A restart finds the server's own closed connections in TIME_WAIT on the port; they do not block
// it.
TEST(Listener, RebindsOverConnectionsInTimeWait) {
    server::Workers workers(1);
    asio::io_context io;
    auto first = server::Listener::bind(workers, {asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(first);
    const auto at = first->local_endpoint();
    tcp::socket client(io);
    client.connect(at);
    tcp::socket accepted(io);
    boost::system::error_code ec;
    // The acceptor belongs to the worker's context; accepting synchronously needs no loop.
    first->acceptors().front()->accept(accepted, ec);
    ASSERT_FALSE(ec) << ec.message();
    accepted.close();  // the server closes first: its side of the connection stays in TIME_WAIT
    char c;
    client.read_some(asio::buffer(&c, 1), ec);
    client.close();
    *first = server::Listener();
    auto again = server::Listener::bind(workers, at);
    ASSERT_TRUE(again) << again.error().joined();
}

}  // namespace
