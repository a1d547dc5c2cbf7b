/*
 * Exercises the upstream client end to end over real loopback sockets, against scripted
 * FakeBackend handlers, OpenSSL's test server and a Python HTTP/2 server. A test builds a client,
 * runs a coroutine around send() on its own io_context, and compares the collected result with
 * what the backend recorded or counted. Idle connections are pooled per worker and tied to an
 * io_context, so pooling tests register the thread as a worker first and declare the context
 * before the client. Later parts cover address family fallback, TLS verification, HTTP/2, pings,
 * idle expiry and the builder that reuses unchanged clients.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <chrono>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/worker.h"
#include "fake_backend.h"
#include "http/upgrade.h"
#include "support/async.h"
#include "unit/tls/fixtures.h"
#include "upstream/builder.h"
#include "upstream/client.h"

namespace {

namespace asio = boost::asio;
using upstream_test::FakeBackend;
using upstream_test::Peer;

// Callers use designated initializers, which C++ requires in declaration order, so reordering
// these fields breaks the call sites. The defaults suit a plain loopback backend: private
// addresses allowed and certificates not verified.
struct ClientSpec {
    bool tls_verify = false;
    std::optional<std::string> ca{};
    std::optional<std::string> server_name{};
    bool keepalive = true;
    std::chrono::milliseconds connect_timeout{2000};
    bool allow_private = true;
};

// The policy gets no listeners here, so the guard for the gateway's own sockets plays no part. The
// final 1 fits AsWorker, which registers worker 0. A client that fails to build is reported as a
// test failure and returned as null.
std::shared_ptr<upstream::Client> make_client(const std::string& url, const ClientSpec& spec = {}) {
    vhost::Backend b;
    b.id = "b";
    b.url = url;
    b.allow_private = spec.allow_private;
    b.tls_verify = spec.tls_verify;
    b.tls_ca_pem = spec.ca;
    b.tls_server_name = spec.server_name;
    auto policy = upstream::AddressPolicy::create(b);
    EXPECT_TRUE(policy);
    balance::Keepalive keepalive;
    keepalive.enabled = spec.keepalive;
    auto client = upstream::client_with_timeout(b, *policy, true, keepalive, spec.connect_timeout, 1);
    EXPECT_TRUE(client) << client.error().joined();
    return client ? *client : nullptr;
}

// The target is an absolute URL. The client takes the origin to dial from it and puts only the
// path and query on the request line.
http::Request get(std::string target) {
    http::Request request;
    request.method = http::MethodKind::get;
    request.target = std::move(target);
    return request;
}

// Two failures are kept apart: failure means no response head came back, while body_error means
// the head arrived, so status is valid, but the body broke off.
struct Outcome {
    std::uint16_t status = 0;
    std::string body;
    std::optional<base::Error> failure;
    std::optional<base::Error> body_error;
};

// The parameters are taken by value because a coroutine keeps them in its frame. send() refers to
// head while it is suspended, so a reference to a caller's temporary could dangle. The body is
// read up to a limit of 1 << 20 bytes, 1 MiB.
asio::awaitable<Outcome> exchange(std::shared_ptr<upstream::Client> client, http::Request head, http::Body body) {
    Outcome out;
    auto response = co_await client->send(head, std::move(body));
    if (!response) {
        out.failure = std::move(response.error());
        co_return out;
    }
    out.status = response->status;
    auto text = co_await http::read_to_string(response->body, 1 << 20);
    if (text)
        out.body = std::move(*text);
    else
        out.body_error = std::move(text.error());
    co_return out;
}

// Blocks the calling thread, running io until the exchange has finished. Between two calls nothing
// runs io, so the client's timers and reads stand still during a plain sleep.
Outcome run_exchange(asio::io_context& io, std::shared_ptr<upstream::Client> client, http::Request head,
                     http::Body body = {}) {
    return *test::run(io, exchange(std::move(client), std::move(head), std::move(body)));
}

// Runs the test thread as worker 0, so clients keep idle connections.
struct AsWorker {
    // Declare this before the client. Locals are destroyed in reverse order, so the client then
    // dies while the thread still counts as worker 0, and the next test on this thread starts with
    // no worker set.
    AsWorker() { base::set_current_worker(0); }
    ~AsWorker() { base::set_current_worker(std::nullopt); }
};

std::string origin(const FakeBackend& backend) { return "http://127.0.0.1:" + std::to_string(backend.port()); }

// Answers every request of a connection with "hello" (keep-alive).
void hello_forever(Peer& peer, FakeBackend& backend) {
    while (true) {
        std::string head = peer.read_head();
        // An empty head is how the handlers recognise that the client has closed or sends no more
        // requests; returning ends the connection.
        if (head.empty()) return;
        // Recorded before the answer is written, so a test that has seen the answer also finds the
        // head in backend.heads().
        backend.record(head);
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    }
}

TEST(Client, SendsOriginFormWithTitleCaseNamesAndReadsTheBody) {
    FakeBackend backend(hello_forever);
    auto client = make_client(origin(backend));
    asio::io_context io;
    http::Request head = get(origin(backend) + "/path/x?q=1");
    head.headers.append("content-type", "text/plain");
    head.headers.append("x-custom-header", "v");
    auto out = run_exchange(io, client, std::move(head));
    ASSERT_FALSE(out.failure) << out.failure->joined();
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, "hello");
    ASSERT_EQ(backend.heads().size(), 1u);
    const std::string sent = backend.heads()[0];
    EXPECT_TRUE(sent.starts_with("GET /path/x?q=1 HTTP/1.1\r\n")) << sent;
    // The request carries no Host field of its own, so the client derives one from the target,
    // including the port because it is not the default one.
    EXPECT_NE(sent.find("Host: 127.0.0.1:" + std::to_string(backend.port()) + "\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("Content-Type: text/plain\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("X-Custom-Header: v\r\n"), std::string::npos) << sent;
}

// A head far larger than the socket takes at once (the backend reads only after a pause) goes
// out whole and in order: what the first write leaves is written once the socket drains.
TEST(Client, AHeadLargerThanTheSocketBufferArrivesWhole) {
    FakeBackend backend([](Peer& peer, FakeBackend& b) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        hello_forever(peer, b);
    });
    auto client = make_client(origin(backend));
    asio::io_context io;
    http::Request head = get(origin(backend) + "/big");
    std::string expected;
    for (int i = 0; i < 256; ++i) {
        // 256 values of a little over 16 KiB make a head of about 4 MiB. Each value starts with
        // its index and repeats a letter, so a lost, doubled or swapped piece would break the
        // comparison with expected.
        const std::string value = std::to_string(i) + std::string(16 * 1024, static_cast<char>('a' + i % 26));
        const std::string name = "x-field-" + std::to_string(i);
        head.headers.append(std::string_view(name), value);
        expected += "X-Field-" + std::to_string(i) + ": " + value + "\r\n";
    }
    auto out = run_exchange(io, client, std::move(head));
    ASSERT_FALSE(out.failure) << out.failure->joined();
    EXPECT_EQ(out.body, "hello");
    ASSERT_EQ(backend.heads().size(), 1u);
    const std::string sent = backend.heads()[0];
    EXPECT_TRUE(sent.starts_with("GET /big HTTP/1.1\r\n"));
    // The search starts at 1 to step over the real request line. The field values hold only digits
    // and lower-case letters, so they cannot match "GET " by chance.
    EXPECT_EQ(sent.find("GET ", 1), std::string::npos) << "the head was sent more than once";
    EXPECT_NE(sent.find(expected), std::string::npos);
    // 1024 bytes leave room for the request line and the client's own fields, but not for a second
    // copy of one of the 16 KiB values.
    EXPECT_LT(sent.size(), expected.size() + 1024);
}

TEST(Client, KeepsTheHostHeaderItIsGiven) {
    FakeBackend backend(hello_forever);
    auto client = make_client(origin(backend));
    asio::io_context io;
    http::Request head = get(origin(backend) + "/");
    head.headers.append("host", "public.example");
    ASSERT_FALSE(run_exchange(io, client, std::move(head)).failure);
    const std::string sent = backend.heads().at(0);
    EXPECT_NE(sent.find("Host: public.example\r\n"), std::string::npos);
    // The dialled address must appear nowhere in the head, which also rules out a second, derived
    // Host next to the given one.
    EXPECT_EQ(sent.find("127.0.0.1"), std::string::npos);
}

TEST(Client, ReusesConnectionsOnAWorkerOnlyAfterCompleteExchanges) {
    AsWorker worker;
    // connections is the number of sockets the backend should accept for three requests: 1 if each
    // request reuses the last socket, 3 if none can.
    struct Case {
        const char* name;
        bool keepalive;
        bool drop_body;
        int connections;
    };
    for (const Case c : {Case{"complete exchanges", true, false, 1}, Case{"keep-alive off", false, false, 3},
                         Case{"bodies dropped early", true, true, 3}}) {
        SCOPED_TRACE(c.name);
        FakeBackend backend([](Peer& peer, FakeBackend&) {
            while (!peer.read_head().empty()) {
                // The chunked body "abc" + "de" is split over two writes and ends with a trailer.
                // The exchange is complete only after the trailer section, so a client that
                // stopped at the last data byte would leave bytes behind for the next answer.
                peer.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
                peer.write("2\r\nde\r\n0\r\nX-Sum: 5\r\n\r\n");
            }
        });
        asio::io_context io;  // outlives the client's idle connections
        auto client = make_client(origin(backend), {.keepalive = c.keepalive});
        for (int i = 0; i < 3; ++i) {
            if (c.drop_body) {
                // The response dies at the end of this block with its body unread. Its connection
                // must not be reused, or the rest of "abcde" would be taken for the next answer.
                // The temporary request is safe to pass: it lives until the whole expression,
                // test::run included, has finished.
                auto response = *test::run(io, client->send(get(origin(backend) + "/"), {}));
                ASSERT_TRUE(response);
            } else {
                auto out = run_exchange(io, client, get(origin(backend) + "/"));
                ASSERT_FALSE(out.failure);
                EXPECT_EQ(out.body, "abcde");
            }
        }
        // The backend counts on its own thread and may lag behind the client, so this waits up to
        // 200 * 5 ms = 1 s for the expected number.
        for (int i = 0; i < 200 && backend.accepted() < c.connections; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(backend.accepted(), c.connections);
    }
}

// The frames of a response body: their count, the bytes, and the trailers' text.
struct Frames {
    std::size_t data = 0;
    std::string bytes;
    std::string trailers;
};

// Returns nullopt both when the send fails and when the body breaks, so a value means that the end
// frame was reached.
asio::awaitable<std::optional<Frames>> frames_of(std::shared_ptr<upstream::Client> client, http::Request head) {
    auto response = co_await client->send(head, {});
    if (!response) co_return std::nullopt;
    Frames out;
    for (;;) {
        auto frame = co_await response->body.next();
        if (!frame) co_return std::nullopt;
        if (frame->is_end()) break;
        if (frame->is_data()) {
            ++out.data;
            out.bytes += frame->data;
        } else {
            for (const auto& field : frame->trailers)
                out.trailers += std::string(field.name) + "=" + std::string(field.value);
        }
    }
    co_return out;
}

// A backend's tiny chunks that arrive together are one frame, not one each; the connection stays
// usable after them.
TEST(Client, ChunksReadTogetherComeAsOneFrame) {
    AsWorker worker;
    std::string wire = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
        const char c = static_cast<char>('a' + i % 26);
        // Every fifth chunk has an extension the parser must skip. 1600 plain chunks of 6 bytes
        // and 400 extended ones of 10 come to 13,600 bytes, which fits in one 16 KiB read; the
        // bound of three frames below allows for the data arriving in pieces.
        wire += i % 5 == 0 ? "1;n=v\r\n" : "1\r\n";
        wire += c;
        wire += "\r\n";
        expected += c;
    }
    wire += "0\r\nX-Sum: 2000\r\n\r\n";
    FakeBackend backend([wire](Peer& peer, FakeBackend& self) {
        if (peer.read_head().empty()) return;
        peer.write(wire);
        hello_forever(peer, self);
    });
    asio::io_context io;
    auto client = make_client(origin(backend));
    auto frames = *test::run(io, frames_of(client, get(origin(backend) + "/")));
    ASSERT_TRUE(frames);
    EXPECT_EQ(frames->bytes, expected);
    std::string trailers = frames->trailers;
    // Field names are case-insensitive, so the comparison must not depend on the spelling the
    // client keeps.
    for (char& c : trailers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(trailers, "x-sum=2000");
    // At most one frame per read of the connection (16 KiB each).
    EXPECT_LE(frames->data, 3u);
    auto out = run_exchange(io, client, get(origin(backend) + "/next"));
    ASSERT_FALSE(out.failure) << out.failure->joined();
    EXPECT_EQ(out.body, "hello");
    EXPECT_EQ(backend.accepted(), 1);
}

// Reads the first frame of a response and reports whether the body then knew it had ended.
asio::awaitable<std::optional<bool>> first_frame_ends(std::shared_ptr<upstream::Client> client, http::Request head,
                                                      std::string& data) {
    auto response = co_await client->send(head, {});
    if (!response) co_return std::nullopt;
    auto frame = co_await response->body.next();
    // An error, an end frame or trailers in first place all give nullopt, so the answer below
    // always speaks about a body whose first frame was data.
    if (!frame || !frame->is_data()) co_return std::nullopt;
    // Copied into the caller's string because the response, and the frame with it, dies when the
    // coroutine returns.
    data.assign(frame->data);
    co_return response->body.is_end_stream();
}

TEST(Client, ABodyThatKnowsItHasEndedNeedsNoEndFrameToFreeItsConnection) {
    AsWorker worker;
    FakeBackend backend(hello_forever);
    asio::io_context io;
    auto client = make_client(origin(backend));
    for (int i = 0; i < 3; ++i) {
        std::string data;
        const auto ended = test::run(io, first_frame_ends(client, get(origin(backend) + "/"), data));
        ASSERT_TRUE(ended && *ended) << "the only frame of a 5-byte body is its last";
        EXPECT_EQ(data, "hello");
        // The response is dropped here without asking for the end.
    }
    EXPECT_EQ(backend.accepted(), 1) << "the connection went back to the pool when the body was dropped";
    // Three requests on one connection: the first opens it and the other two reuse it.
    EXPECT_EQ(client->stats().connections_reused.load(), 2u);
}

// Polls a response body for what has arrived; waits through next() only when that is nothing.
asio::awaitable<std::vector<std::string>> frames_polled_first(std::shared_ptr<upstream::Client> client,
                                                              http::Request head) {
    std::vector<std::string> seen;
    auto response = co_await client->send(head, {});
    if (!response) co_return seen;
    // Ten rounds are more than the expected frames need; the bound keeps a body that never ends
    // from looping forever.
    for (int i = 0; i < 10; ++i) {
        // Two layers to unpack: an empty optional means nothing has arrived yet, while a present
        // Result holds either a frame or an error. Only the empty case may fall back to next(),
        // which waits.
        std::optional<base::Result<http::Frame>> frame = response->body.poll();
        if (!frame) {
            seen.emplace_back("(wait)");
            frame.emplace(co_await response->body.next());
        }
        if (!*frame) {
            seen.push_back("error: " + (*frame).error().joined());
            break;
        }
        if ((*frame)->is_end()) break;
        if ((*frame)->is_data()) seen.emplace_back((*frame)->data);
        if ((*frame)->is_trailers())
            seen.push_back("trailer " + std::string((*frame)->trailers.get("x-t").value_or("")));
    }
    co_return seen;
}

TEST(Client, AResponseBodyGivesWhatHasArrivedWithoutWaitingAndWaitsForTheRest) {
    FakeBackend backend([](Peer& peer, FakeBackend&) {
        if (peer.read_head().empty()) return;
        peer.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        peer.write("6\r\n world\r\n0\r\nX-T: 1\r\n\r\n");
    });
    auto client = make_client(origin(backend));
    asio::io_context io;
    const auto seen = test::run(io, frames_polled_first(client, get(origin(backend) + "/")));
    ASSERT_TRUE(seen);
    // The first chunk travels in the same write as the head, so it is there without a wait. The
    // 300 ms pause then forces exactly one "(wait)", and the last chunk and the trailer arrive
    // together. The end frame is not recorded.
    const std::vector<std::string> expected = {"hello", "(wait)", " world", "trailer 1"};
    EXPECT_EQ(*seen, expected);
}

TEST(Client, EachWorkerKeepsItsOwnConnections) {
    FakeBackend backend(hello_forever);
    // Built by hand because make_client gives the client a single worker, while two threads share
    // this one.
    vhost::Backend b;
    b.id = "b";
    b.url = origin(backend);
    b.allow_private = true;
    // Each worker runs its own context, as its pooled sockets are bound to it. The contexts are
    // declared before the client and so outlive the connections.
    asio::io_context contexts[2];
    auto client =
        *upstream::client_with_timeout(b, *upstream::AddressPolicy::create(b), true, {}, std::chrono::seconds(2), 2);
    std::atomic<int> ok{0};
    auto worker = [&](std::size_t index) {
        base::set_current_worker(index);
        for (int i = 0; i < 3; ++i) {
            auto out = run_exchange(contexts[index], client, get(origin(backend) + "/"));
            // Counted in an atomic and checked after both joins, so the two threads make no test
            // assertions of their own.
            if (!out.failure && out.body == "hello") ++ok;
        }
        base::set_current_worker(std::nullopt);
    };
    std::thread first(worker, 0);
    std::thread second(worker, 1);
    first.join();
    second.join();
    EXPECT_EQ(ok.load(), 6);
    EXPECT_EQ(backend.accepted(), 2);
    // Each worker opens one connection for its first request and reuses it for the next two, which
    // gives 2 * 2 = 4.
    EXPECT_EQ(client->stats().connections_reused.load(), 4u);
    // The client dies off the workers: each worker closes its own idle connection (the close may
    // also complete the connection's parked wait, so there can be more than one handler).
    client.reset();
    for (auto& context : contexts) {
        // A context that has run out of work stays stopped, and poll() would return 0 at once
        // without this.
        context.restart();
        EXPECT_GE(context.poll(), 1u);
    }
}

TEST(Client, DropsAnIdleConnectionThePeerClosed) {
    AsWorker worker;
    FakeBackend backend([](Peer& peer, FakeBackend&) {
        if (peer.read_head().empty()) return;
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        // and closes: the pooled connection is dead before the next request
    });
    asio::io_context io;
    auto client = make_client(origin(backend));
    ASSERT_FALSE(run_exchange(io, client, get(origin(backend) + "/")).failure);
    // 200 ms let the backend's close reach the socket. Nothing runs io meanwhile, so the client
    // can notice it no sooner than the second exchange, which must then open a new connection and
    // not fail on the dead one.
    for (int i = 0; i < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto second = run_exchange(io, client, get(origin(backend) + "/"));
    ASSERT_FALSE(second.failure) << second.failure->joined();
    EXPECT_EQ(second.body, "ok");
    EXPECT_EQ(backend.accepted(), 2);
}

// The client gives a request's answer a turn to arrive before it reads; a cancellation in that
// turn (no read waiting yet to receive it) still ends the exchange at once.
TEST(Client, ACancellationJustAfterTheRequestWentOutEndsTheExchange) {
    AsWorker worker;
    FakeBackend backend([](Peer& peer, FakeBackend& b) {
        if (peer.read_head().empty()) return;
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        if (peer.read_head().empty()) return;
        while (!b.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // never answers
    });
    asio::io_context io;
    auto client = make_client(origin(backend));
    ASSERT_FALSE(run_exchange(io, client, get(origin(backend) + "/")).failure);  // leaves a pooled connection

    asio::cancellation_signal cancel;
    // Stays empty until the completion handler has run, which tells a lost cancellation apart from
    // an exchange that ended with an error.
    std::optional<upstream::SendResult> second;
    // The first exchange left the context stopped; without a restart the spawned work below would
    // not run.
    io.restart();
    const http::Request request = get(origin(backend) + "/");  // the exchange refers to it
    asio::co_spawn(io, client->send(request, {}, cancel.slot()),
                   [&](std::exception_ptr, upstream::SendResult result) { second.emplace(std::move(result)); });
    // Runs once the reused connection has taken the request, before the client's next step.
    asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    // The backend never answers the second request, so only the cancellation can complete it. If
    // it were lost, run_until would give up and report false.
    ASSERT_TRUE(test::run_until(io, [&] { return second.has_value(); })) << "the cancellation was lost";
    ASSERT_FALSE(second->has_value());
    // Without this check the test could pass by cancelling a fresh dial, which is a different path
    // from the pooled one it is meant to cover.
    EXPECT_EQ(client->stats().connections_reused.load(), 1u) << "the request did not go out on the pooled connection";
}

TEST(Client, SkipsInterimAnswersAndReportsTruncatedBodies) {
    FakeBackend backend([](Peer& peer, FakeBackend&) {
        if (peer.read_head().empty()) return;
        peer.write("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n");
        // Promises 10 bytes, sends 3 and returns, which closes the connection. The head is
        // complete, so the exchange succeeds with status 201, and only reading the body reports
        // the early end.
        peer.write("HTTP/1.1 201 Created\r\nContent-Length: 10\r\n\r\nabc");
    });
    auto client = make_client(origin(backend));
    asio::io_context io;
    auto out = run_exchange(io, client, get(origin(backend) + "/"));
    ASSERT_FALSE(out.failure);
    EXPECT_EQ(out.status, 201);
    ASSERT_TRUE(out.body_error);
    EXPECT_TRUE(out.body_error->is_io(base::IoKind::unexpected_eof)) << out.body_error->joined();
}

// A backend's header fields reach the response only when they can be sent on: a field that could
// not be written to a client as it is fails the exchange.
TEST(Client, RefusesResponseFieldsThatCannotBeSentOn) {
    struct Case {
        std::string field;
        bool accepted;
    };
    // Tabs and bytes above 0x7f are legal in a field value, while NUL, a bare CR, DEL and other
    // control bytes are not. A name must be a non-empty token, which excludes spaces and "@". The
    // NUL row gives an explicit length because a plain literal would end at the NUL.
    const std::vector<Case> cases = {
        {"X-Odd: tab\tand obs-text \xff", true},
        {std::string("X-Odd: a\0b", 11), false},
        {"X-Odd: a\rb", false},
        {"X-Odd: a\x7f", false},
        {"X-Odd: a\x01", false},
        {"X Odd: a", false},
        {"X@Odd: a", false},
        {": a", false},
    };
    for (const auto& c : cases) {
        // Captures c by reference, which holds because the backend is destroyed at the end of each
        // round, before c moves on.
        FakeBackend backend([&](Peer& peer, FakeBackend&) {
            if (peer.read_head().empty()) return;
            peer.write("HTTP/1.1 200 OK\r\n" + c.field + "\r\nContent-Length: 2\r\n\r\nok");
        });
        auto client = make_client(origin(backend));
        asio::io_context io;
        auto out = run_exchange(io, client, get(origin(backend) + "/"));
        EXPECT_EQ(!out.failure, c.accepted) << c.field;
        if (c.accepted) {
            EXPECT_EQ(out.body, "ok") << c.field;
        }
    }
}

// A body that streams `chunks` pieces of 16 KiB.
class Stream final : public http::BodySource {
public:
    explicit Stream(int chunks) : left_(chunks), piece_(16 * 1024, 'x') {}
    asio::awaitable<base::Result<http::Frame>> next() override {
        // The counter is tested before it drops, so Stream(8) gives eight data frames and then the
        // end; a count of zero ends at once.
        if (left_-- <= 0) co_return http::Frame::make_end();
        co_return http::Frame::make_data(piece_);
    }

private:
    int left_;
    std::string piece_;
};

// 4096 pieces of 16 KiB make 64 MiB, far more than socket buffers hold. A client that sent the
// whole body before reading would see the 413 only after the upload, or not at all if the backend
// stopped reading.
TEST(Client, UploadsWhileWaitingForAnEarlyAnswer) {
    FakeBackend backend([](Peer& peer, FakeBackend& self) {
        std::string head = peer.read_head();
        self.record(head);
        peer.write("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope");
        peer.shutdown_write();
        // Keeps reading after the answer. Closing a TCP socket with unread data can send a reset,
        // which could discard the 413 before the client has read it.
        peer.read_to_end();
    });
    auto client = make_client(origin(backend));
    asio::io_context io;
    http::Request head = get(origin(backend) + "/upload");
    head.method = http::MethodKind::post;
    auto out = run_exchange(io, client, std::move(head), http::Body::from_source(std::make_unique<Stream>(4096)));
    ASSERT_FALSE(out.failure) << out.failure->joined();
    EXPECT_EQ(out.status, 413);
    EXPECT_EQ(out.body, "nope");
    // A streamed source has no known length, so the client has to frame the upload in chunks.
    EXPECT_NE(backend.heads().at(0).find("Transfer-Encoding: chunked\r\n"), std::string::npos);
}

TEST(Client, UploadsAKnownLengthBody) {
    FakeBackend backend([](Peer& peer, FakeBackend& self) {
        std::string head = peer.read_head();
        // Head and body are recorded as one string, so the check below shows that the five bytes
        // follow directly after the blank line, without chunk framing.
        self.record(head + peer.read_bytes(5));
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    });
    auto client = make_client(origin(backend));
    asio::io_context io;
    http::Request head = get(origin(backend) + "/");
    head.method = http::MethodKind::put;
    auto out = run_exchange(io, client, std::move(head), http::Body::from_string("12345"));
    ASSERT_FALSE(out.failure);
    const std::string sent = backend.heads().at(0);
    EXPECT_NE(sent.find("Content-Length: 5\r\n\r\n12345"), std::string::npos) << sent;
}

// Returns the bytes seen on success and otherwise the name of the step that failed, so one string
// comparison both checks and explains the outcome.
asio::awaitable<std::string> upgrade_round(std::shared_ptr<upstream::Client> client, std::string target) {
    http::Request head = get(std::move(target));
    head.headers.append("connection", "upgrade");
    head.headers.append("upgrade", "websocket");
    auto response = co_await client->send(head, {});
    if (!response) co_return "send failed: " + response.error().joined();
    if (response->status != 101) co_return "status " + std::to_string(response->status);
    // The handle points into the response's extensions, so the response must stay alive until
    // get() has delivered the stream; it does, as a local of this coroutine.
    const auto* handle = response->extensions.get<http::OnUpgrade>();
    if (handle == nullptr) co_return "no upgrade handle";
    auto io = co_await handle->get();
    if (!io) co_return "no stream";
    std::string seen;
    char buffer[64];
    // A read may return fewer bytes than asked for, hence the loops. The backend sends its last
    // four bytes only after "ping", so this one ends with exactly "hello" and the next at 5 + 4 =
    // 9 bytes.
    while (seen.size() < 5) {
        auto n = co_await (*io)->read_some(buffer);
        if (!n || *n == 0) co_return "read failed";
        seen.append(buffer, *n);
    }
    if (!co_await (*io)->write_all("ping")) co_return "write failed";
    while (seen.size() < 9) {
        auto n = co_await (*io)->read_some(buffer);
        if (!n || *n == 0) co_return "read failed";
        seen.append(buffer, *n);
    }
    co_return seen;
}

TEST(Client, SwitchingProtocolsYieldsTheConnectionWithBytesReadPastTheHead) {
    FakeBackend backend([](Peer& peer, FakeBackend&) {
        if (peer.read_head().empty()) return;
        // The head and "hello" go out in one write, so the client will usually have read the first
        // stream bytes along with the head and must hand them over with the connection.
        peer.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\nhello");
        if (peer.read_bytes(4) == "ping") peer.write("pong");
    });
    auto client = make_client(origin(backend));
    asio::io_context io;
    EXPECT_EQ(*test::run(io, upgrade_round(client, origin(backend) + "/ws")), "hellopong");
}

TEST(Client, ConnectFailuresAreMarkedAsSuch) {
    asio::io_context io;
    // Loopback without allow_private: refused before dialling.
    FakeBackend backend(hello_forever);
    auto refused = run_exchange(io, make_client(origin(backend), {.allow_private = false}), get(origin(backend) + "/"));
    ASSERT_TRUE(refused.failure);
    EXPECT_EQ(refused.failure->phase(), base::ErrorPhase::connect);
    EXPECT_TRUE(refused.failure->retryable());
    EXPECT_EQ(refused.failure->kind(), base::ErrorKind::policy);
    // The count confirms that the policy acted before a socket was opened, and not after the
    // connection was made.
    EXPECT_EQ(backend.accepted(), 0);

    // Nobody listening.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind() picks a free one and getsockname() reads it back. The socket
    // never listens and is closed before the request, so dialling that port is refused.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    ::close(fd);
    auto nobody = run_exchange(io, make_client(closed), get(closed + "/"));
    ASSERT_TRUE(nobody.failure);
    EXPECT_EQ(nobody.failure->phase(), base::ErrorPhase::connect);
    EXPECT_TRUE(nobody.failure->retryable());
    EXPECT_TRUE(nobody.failure->is_io(base::IoKind::connection_refused)) << nobody.failure->joined();
}

// A listener on [::1]:port whose accept queue is full: further connection attempts get no
// answer at all (their SYNs are dropped), like an address family that is routed nowhere.
class SilentV6Listener {
public:
    explicit SilentV6Listener(std::uint16_t port) {
        listener_ = ::socket(AF_INET6, SOCK_STREAM, 0);
        // Restricting the socket to IPv6 leaves the IPv4 side of the same port to the FakeBackend
        // that already holds it.
        const int one = 1;
        ::setsockopt(listener_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_addr = in6addr_loopback;
        sa.sin6_port = htons(port);
        // If the port is taken on [::1], ok_ stays false and the caller tries another one.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 0) != 0) return;
        // One connection fills a backlog of 0.
        filler_ = ::socket(AF_INET6, SOCK_STREAM, 0);
        // The kernel completes this handshake without an accept(), and the pending connection
        // keeps occupying the queue for as long as filler_ stays open.
        ok_ = ::connect(filler_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~SilentV6Listener() {
        if (filler_ >= 0) ::close(filler_);
        ::close(listener_);
    }
    bool ok() const { return ok_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    bool ok_ = false;
};

// A client whose every name resolves to `answers`, in that order.
std::shared_ptr<upstream::Client> client_resolving_to(std::vector<net::IpAddress> answers,
                                                      upstream::ClientSettings settings = {}, std::size_t workers = 0) {
    vhost::Backend b;
    b.id = "b";
    b.url = "http://backend.test";
    b.allow_private = true;
    auto policy = upstream::AddressPolicy::create(b);
    upstream::GuardedResolver::Options lookup;
    // Takes the place of DNS and ignores the name. A client made with an empty list can still
    // reach a URL with a literal address, which needs no lookup; the ping and idle timeout tests
    // rely on that.
    lookup.lookup = [answers](const std::string&) -> base::Result<std::vector<net::IpAddress>> { return answers; };
    upstream::TimedConnector::Options options;
    // The limit covers the whole connect, not each address, so a silent address dialled alone
    // until it gave up would leave no time for the next.
    options.connect_timeout = std::chrono::seconds(3);
    upstream::TimedConnector connector(*policy, upstream::GuardedResolver(*policy, std::nullopt, lookup), options);
    // Constructs the client directly, bypassing client_with_timeout, so that tests can choose the
    // settings: protocol, ping times, idle timeout and pool size.
    return std::make_shared<upstream::Client>(std::move(connector), settings, workers);
}

TEST(Connector, AnAddressFamilyThatNeverAnswersDelaysTheOtherOnlyByItsHeadStart) {
    // The IPv4 backend and a silent IPv6 listener on the same port.
    std::optional<FakeBackend> backend;
    std::optional<SilentV6Listener> silent;
    for (int i = 0; i < 20; ++i) {
        backend.emplace(hello_forever);
        silent.emplace(backend->port());
        if (silent->ok()) break;
        silent.reset();
    }
    ASSERT_TRUE(silent) << "no port free on both loopback addresses";
    const auto v4 = net::IpAddress::v4(127, 0, 0, 1);
    const auto v6 = *net::parse_ip_address("::1");
    const std::string target = "http://backend.test:" + std::to_string(backend->port()) + "/";

    struct Case {
        const char* name;
        std::vector<net::IpAddress> answers;
        bool silent_v6;
    };
    // Dialled one after the other, the silent address would use up the whole connect time limit.
    const std::vector<Case> cases = {
        {"silent IPv6 answered first", {v6, v4}, true},
        {"silent IPv6 answered last", {v4, v6}, true},
        {"refusing IPv6 answered first", {v6, v4}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The listener is not created again, so rows that need it silent must come before the
        // refusing one.
        if (!c.silent_v6) silent.reset();  // nothing listens on [::1] any more: refused at once
        asio::io_context io;
        auto out = run_exchange(io, client_resolving_to(c.answers), get(target));
        ASSERT_FALSE(out.failure) << out.failure->joined();
        EXPECT_EQ(out.body, "hello");
    }

    // Both families failing: the failure is reported as a connection failure.
    asio::io_context io;
    // With the IPv4 backend gone too, nothing listens on the port in either family and both dials
    // are refused.
    backend.reset();
    auto out = run_exchange(io, client_resolving_to({v6, v4}), get(target));
    ASSERT_TRUE(out.failure);
    EXPECT_EQ(out.failure->phase(), base::ErrorPhase::connect);
    EXPECT_TRUE(out.failure->retryable());
    EXPECT_TRUE(out.failure->is_io(base::IoKind::connection_refused)) << out.failure->joined();
}

TEST(Client, ConnectTimeLimitCoversTheTlsHandshake) {
    // A listener that accepts and never answers the ClientHello.
    FakeBackend silent([](Peer& peer, FakeBackend& self) {
        while (!self.stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        (void)peer;
    });
    const std::string url = "https://127.0.0.1:" + std::to_string(silent.port());
    // The backend accepts the TCP connection, so a limit that covered only the dial would already
    // be met and the handshake would hang. The 5 s bound below is loose, to tolerate a slow
    // machine.
    auto client = make_client(url, {.connect_timeout = std::chrono::milliseconds(300)});
    asio::io_context io;
    const auto start = std::chrono::steady_clock::now();
    auto out = run_exchange(io, client, get(url + "/"));
    ASSERT_TRUE(out.failure);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(out.failure->phase(), base::ErrorPhase::connect);
    EXPECT_TRUE(out.failure->retryable());
    // Although the handshake is what stalls, the error has the kind of a connection failure and
    // not tls, which is kept for cases such as a rejected certificate.
    EXPECT_EQ(out.failure->kind(), base::ErrorKind::connect);
    // The whole error chain is joined and lower-cased, so a word cannot slip through in an inner
    // cause or in capitals.
    std::string text = out.failure->joined(" ");
    for (auto& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* word : {"tls", "certificate", "cert verify", "handshake", "dns", "name resolution", "resolve host",
                             "lookup address", "timed out", "timeout"}) {
        EXPECT_EQ(text.find(word), std::string::npos) << word << " in " << text;
    }
}

TEST(ClientTls, VerificationAndAdditionalAnchors) {
    tls_test::Key key;
    tls_test::CertSpec ip_spec;
    ip_spec.ips = {"127.0.0.1"};
    ip_spec.dns = {"backend.test"};
    const std::string cert = tls_test::certificate(ip_spec, key);
    // Copying the spec leaves the validity period as the only difference, so a refusal of this
    // certificate comes from its dates and not from its names.
    tls_test::CertSpec expired_spec = ip_spec;
    expired_spec.not_before = "20000101000000Z";
    expired_spec.not_after = "20010101000000Z";
    const std::string expired = tls_test::certificate(expired_spec, key);

    struct Case {
        const char* name;
        // Points at cert or expired above, which must outlive the table.
        const std::string* served;
        ClientSpec spec;
        bool by_name;  // the request names backend.test (the server name) instead of the address
        bool ok;
    };
    // The rows separate three questions: whether verification runs at all, whether the extra CA
    // makes a self-signed certificate acceptable, and whether trust in the issuer excuses an
    // expired certificate, which it does not.
    const std::vector<Case> cases = {
        {"self-signed, verification off", &cert, {.tls_verify = false}, false, true},
        {"expired, verification off", &expired, {.tls_verify = false}, false, true},
        {"self-signed, verification on", &cert, {.tls_verify = true}, false, false},
        {"self-signed as an extra anchor", &cert, {.tls_verify = true, .ca = cert}, false, true},
        {"expired even as an anchor", &expired, {.tls_verify = true, .ca = expired}, false, false},
        {"literal URL host with a server name",
         &cert,
         {.tls_verify = true, .ca = cert, .server_name = "backend.test"},
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tls_test::OpenSslServer backend(*c.served, key.pem(), tls_test::OpenSslServer::Mode::status_page);
        const std::string url = "https://127.0.0.1:" + std::to_string(backend.port());
        auto client = make_client(url, c.spec);
        ASSERT_TRUE(client);
        asio::io_context io;
        const std::string target = (c.by_name ? "https://backend.test:" + std::to_string(backend.port()) : url) + "/";
        auto out = run_exchange(io, client, get(target));
        if (c.ok) {
            ASSERT_FALSE(out.failure) << out.failure->joined();
            EXPECT_EQ(out.status, 200);
            // OpenSSL's status page mentions s_server, so its presence shows that a real response
            // was decrypted and read.
            EXPECT_NE(out.body.find("s_server"), std::string::npos);
        } else {
            ASSERT_TRUE(out.failure);
            EXPECT_EQ(out.failure->phase(), base::ErrorPhase::connect);
            EXPECT_TRUE(out.failure->retryable());
            EXPECT_EQ(out.failure->kind(), base::ErrorKind::tls);
            EXPECT_NE(out.failure->joined().find("certificate verify failed"), std::string::npos)
                << out.failure->joined();
        }
    }
}

TEST(ClientTls, AdditionalCaLimits) {
    tls_test::Key key;
    const std::string one = tls_test::certificate(tls_test::san({"a.test"}), key);
    // Only builds a client and sends nothing, so a.test never has to resolve.
    auto build = [](std::optional<std::string> pem) {
        vhost::Backend b;
        b.url = "https://a.test";
        b.tls_ca_pem = std::move(pem);
        return upstream::client_with_timeout(b, *upstream::AddressPolicy::create(b), false, {},
                                             std::chrono::seconds(1));
    };
    std::string sixteen;
    // The same certificate repeated 16 times is accepted, so the limit counts certificates in the
    // text and not distinct ones.
    for (int i = 0; i < 16; ++i) sixteen += one;
    EXPECT_TRUE(build(sixteen));
    auto seventeen = build(sixteen + one);
    ASSERT_FALSE(seventeen);
    EXPECT_EQ(seventeen.error().message(), "additional CA PEM must contain 1..16 certificates");
    auto empty = build("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "additional CA PEM must contain 1..16 certificates");

    // Padding outside the sections counts towards the size.
    std::string exact = one;
    // Newlines fill the text to exactly 65536 bytes, the largest accepted size; one more makes
    // 65537. The subtraction relies on a single certificate being shorter than that.
    exact += std::string(65536 - exact.size(), '\n');
    EXPECT_TRUE(build(exact));
    auto over = build(exact + "\n");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "additional CA PEM exceeds 64 KiB");
}

// The Python HTTP/2 backend (h2_server.py).
class H2Backend {
public:
    // Starts the server as a child process with its standard output on a pipe and blocks until it
    // prints a line with its port. If the pipe, the fork or the start of Python fails, port()
    // stays 0, which tests check before use.
    explicit H2Backend(std::vector<std::string> args = {}) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            const std::string script = std::string(ZG_UPSTREAM_TEST_DIR) + "/h2_server.py";
            // execv needs a null-terminated array of non-const pointers but does not write through
            // them. They point into script and args, which stay valid until the child's image is
            // replaced.
            std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str())};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv("/usr/bin/python3", argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent has closed its copy of the write end by now. Otherwise a child that died
        // early would not end the pipe, and this read would block forever; as it is, the line
        // stays empty and atoi gives 0.
        std::string line;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(fds[0]);
        port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    }
    ~H2Backend() {
        // The guard matters: pid_ is -1 when nothing was started, and kill(-1, ...) would signal
        // every process the user may signal. waitpid then reaps the child so that no zombie is
        // left.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

// Uses only tls_verify and ca from the spec; private addresses are always allowed and the connect
// limit is fixed at 2 s. HTTP/2 is the preference here: over TLS, ALPN may still settle on
// HTTP/1.1.
std::shared_ptr<upstream::Client> make_h2_client(const std::string& url, const ClientSpec& spec = {}) {
    vhost::Backend b;
    b.id = "b";
    b.url = url;
    b.allow_private = true;
    b.tls_verify = spec.tls_verify;
    b.tls_ca_pem = spec.ca;
    b.protocol = vhost::UpstreamProtocol::http2;
    b.preserve_host = false;
    auto policy = upstream::AddressPolicy::create(b);
    auto client = upstream::client_with_timeout(b, *policy, false, {}, std::chrono::seconds(2), 1);
    EXPECT_TRUE(client) << client.error().joined();
    return client ? *client : nullptr;
}

// An empty error means success. If the body fails after the head, error is set next to a valid
// status. connections and body_length are the backend's own counts, taken from its response
// headers, and stay empty when those are absent.
struct H2Outcome {
    std::uint16_t status = 0;
    http::Version version;
    std::string body;
    std::string connections;
    std::string body_length;
    std::string trailer;
    std::string error;
};

// Works for HTTP/1.1 responses as well, where the header copies just stay empty. Frames are read
// until the end frame or the first error, which keeps the bytes received so far.
asio::awaitable<H2Outcome> h2_exchange(std::shared_ptr<upstream::Client> client, http::Request head, http::Body body) {
    H2Outcome out;
    auto response = co_await client->send(head, std::move(body));
    if (!response) {
        out.error = response.error().joined();
        co_return out;
    }
    out.status = response->status;
    out.version = response->version;
    out.connections = std::string(response->headers.get("x-connections").value_or(""));
    out.body_length = std::string(response->headers.get("x-body-length").value_or(""));
    while (true) {
        auto frame = co_await response->body.next();
        if (!frame) {
            out.error = frame.error().joined();
            break;
        }
        if (frame->is_data()) out.body += frame->data;
        if (frame->is_trailers()) out.trailer = std::string(frame->trailers.get("x-checksum").value_or(""));
        if (frame->is_end()) break;
    }
    co_return out;
}

TEST(ClientHttp2, PriorKnowledgeOverCleartextSharesOneConnection) {
    AsWorker worker;
    H2Backend backend;
    ASSERT_NE(backend.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(backend.port());
    asio::io_context io;
    auto client = make_h2_client(url);
    auto first = *test::run(io, h2_exchange(client, get(url + "/a?b=1"), {}));
    ASSERT_EQ(first.error, "");
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.version, http::kHttp2);
    EXPECT_EQ(first.body, "path=/a?b=1 authority=127.0.0.1:" + std::to_string(backend.port()));

    http::Request post = get(url + "/trailers");
    post.method = http::MethodKind::post;
    auto second =
        *test::run(io, h2_exchange(client, std::move(post), http::Body::from_source(std::make_unique<Stream>(8))));
    ASSERT_EQ(second.error, "");
    // Eight pieces of 16 KiB are 131,072 bytes. That is more than HTTP/2's default flow-control
    // window of 65,535, so unless the backend grants a larger one, the upload finishes only if the
    // client handles window updates.
    EXPECT_EQ(second.body_length, std::to_string(8 * 16 * 1024));
    EXPECT_EQ(second.trailer, "42");
    EXPECT_EQ(second.connections, "1");
    EXPECT_EQ(client->stats().connections_opened.load(), 1u);
}

TEST(ClientHttp2, ExtendedConnectNeedsThePeersConsent) {
    for (bool announced : {false, true}) {
        SCOPED_TRACE(announced ? "announced" : "not announced");
        // The flag makes the server announce support for extended CONNECT; without the
        // announcement the client must not send such a request.
        H2Backend backend(announced ? std::vector<std::string>{"--connect-protocol"} : std::vector<std::string>{});
        const std::string url = "http://127.0.0.1:" + std::to_string(backend.port());
        auto client = make_h2_client(url);
        asio::io_context io;
        http::Request head = get(url + "/chat");
        head.method = http::MethodKind::connect;
        head.extensions.insert(http::ConnectProtocol{"websocket"});
        auto out = *test::run(io, client->send(head, {}));
        if (announced) {
            ASSERT_TRUE(out) << out.error().joined();
            // Over HTTP/2 a tunnel opens with a plain 200; status 101 exists only in HTTP/1.1.
            EXPECT_EQ(out->status, 200);
        } else {
            ASSERT_FALSE(out);
            // The connection itself was fine, so this is a protocol error of the exchange phase
            // and not marked as retryable, unlike the connect failures above.
            EXPECT_EQ(out.error().kind(), base::ErrorKind::protocol);
            EXPECT_EQ(out.error().phase(), base::ErrorPhase::exchange);
            EXPECT_FALSE(out.error().retryable());
        }
    }
}

TEST(ClientHttp2, AlpnChoosesOverTls) {
    tls_test::Key key;
    tls_test::CertSpec spec;
    spec.ips = {"127.0.0.1"};
    const std::string cert = tls_test::certificate(spec, key);
    tls_test::TempDir dir;
    {
        // Both streams are temporaries, closed and flushed at the end of their statement, so the
        // files are complete before the server starts and reads them.
        std::ofstream(dir.path() / "cert.pem") << cert;
        std::ofstream(dir.path() / "key.pem") << key.pem();
    }
    H2Backend backend({"--cert", (dir.path() / "cert.pem").string(), "--key", (dir.path() / "key.pem").string()});
    const std::string url = "https://127.0.0.1:" + std::to_string(backend.port());
    auto client = make_h2_client(url, {.tls_verify = true, .ca = cert});
    asio::io_context io;
    auto out = *test::run(io, h2_exchange(client, get(url + "/"), {}));
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.version, http::kHttp2);

    // The same member against an HTTP/1.1-only TLS backend.
    tls_test::OpenSslServer h1(cert, key.pem(), tls_test::OpenSslServer::Mode::status_page);
    const std::string h1_url = "https://127.0.0.1:" + std::to_string(h1.port());
    // The same settings as above, but this server does not speak HTTP/2, so the request has to
    // succeed over the protocol that ALPN left.
    auto fallback =
        *test::run(io, h2_exchange(make_h2_client(h1_url, {.tls_verify = true, .ca = cert}), get(h1_url + "/"), {}));
    ASSERT_EQ(fallback.error, "");
    EXPECT_EQ(fallback.status, 200);
    EXPECT_NE(fallback.body.find("s_server"), std::string::npos);

    // Extended CONNECT exists only in HTTP/2: on the HTTP/1.1 connection ALPN chose it is refused
    // before anything is sent.
    auto h1_client = make_h2_client(h1_url, {.tls_verify = true, .ca = cert});
    http::Request connect = get(h1_url + "/chat");
    connect.method = http::MethodKind::connect;
    connect.extensions.insert(http::ConnectProtocol{"websocket"});
    auto refused = *test::run(io, h1_client->send(connect, {}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), base::ErrorKind::protocol);
    EXPECT_EQ(refused.error().phase(), base::ErrorPhase::exchange);
    EXPECT_FALSE(refused.error().retryable());
}

// Skips the six characters of "pings=", so "pings=9" gives 9. Any other body gives -1, which fails
// a lower bound such as the one below.
int pings_in(const std::string& body) { return body.starts_with("pings=") ? std::atoi(body.c_str() + 6) : -1; }

TEST(ClientHttp2, KeepAlivePingsWhileRequestsAreOpen) {
    AsWorker worker;
    upstream::ClientSettings settings;
    settings.protocol = upstream::Protocol::http2;
    settings.ping_interval = std::chrono::milliseconds(250);
    // An unanswered ping should end the connection after about 250 + 1200 = 1450 ms, well before
    // /slow answers at 2.5 s, so the error cannot be confused with a normal reply.
    settings.ping_timeout = std::chrono::milliseconds(1200);
    for (const bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "pings answered" : "pings unanswered");
        // /slow answers after 2.5 seconds: longer than an unanswered ping may take.
        H2Backend backend(answered ? std::vector<std::string>{} : std::vector<std::string>{"--no-ping-ack"});
        ASSERT_NE(backend.port(), 0);
        const std::string url = "http://127.0.0.1:" + std::to_string(backend.port());
        asio::io_context io;
        // Without lookup answers the client can use only literal addresses, which is enough for
        // this URL.
        auto client = client_resolving_to({}, settings, 1);
        auto slow = *test::run(io, h2_exchange(client, get(url + "/slow"), {}));
        if (answered) {
            ASSERT_EQ(slow.error, "");
            EXPECT_EQ(slow.status, 200);
            const int during = pings_in(slow.body);
            // 2.5 s at one ping per 250 ms leaves room for about ten; asking for two tolerates a
            // slow machine.
            EXPECT_GE(during, 2) << slow.body;
            // Idle, the connection is not pinged; it stays open for the next request.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            // Keeps io running for the second, unlike a sleep, so a ping timer left active would
            // really fire, about four times.
            test::run_until(io, [&] { return std::chrono::steady_clock::now() >= until; });
            auto next = *test::run(io, h2_exchange(client, get(url + "/pings"), {}));
            ASSERT_EQ(next.error, "");
            // Allows for one ping sent after the /slow answer was counted; pinging while idle
            // would add several.
            EXPECT_LE(pings_in(next.body), during + 1) << next.body;
            EXPECT_EQ(next.connections, "1");
        } else {
            EXPECT_NE(slow.error.find("did not answer an HTTP/2 ping"), std::string::npos) << slow.error;
            // The silent connection is gone: the next request opens another.
            auto next = *test::run(io, h2_exchange(client, get(url + "/pings"), {}));
            ASSERT_EQ(next.error, "");
            EXPECT_EQ(next.connections, "2");
        }
    }
}

TEST(Client, IdleConnectionsLastTheIdleTimeout) {
    AsWorker worker;
    FakeBackend h1(hello_forever);
    H2Backend h2;
    ASSERT_NE(h2.port(), 0);
    for (const bool http2 : {false, true}) {
        SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
        upstream::ClientSettings settings;
        settings.protocol = http2 ? upstream::Protocol::http2 : upstream::Protocol::http1;
        settings.idle_timeout = std::chrono::milliseconds(300);
        const std::string url = "http://127.0.0.1:" + std::to_string(http2 ? h2.port() : h1.port());
        asio::io_context io;
        // A new client for each protocol, so the connection counters below start from zero, while
        // the two servers serve both rounds.
        auto client = client_resolving_to({}, settings, 1);
        auto exchange_ok = [&] {
            auto out = *test::run(io, h2_exchange(client, get(url + "/"), {}));
            EXPECT_EQ(out.error, "");
            EXPECT_EQ(out.status, 200);
        };
        exchange_ok();
        exchange_ok();  // at once: the idle connection serves
        EXPECT_EQ(client->stats().connections_opened.load(), 1u);
        // 450 ms exceed the 300 ms limit while nothing runs io. No timer can fire in that time, so
        // the expired connection must be recognised at the latest when the next exchange looks for
        // one.
        std::this_thread::sleep_for(std::chrono::milliseconds(450));
        exchange_ok();  // too late: closed, a new one opens
        EXPECT_EQ(client->stats().connections_opened.load(), 2u);
    }
}

// Runs `n` exchanges at once (each takes its connection before any gives one back); how many
// answered "hello".
int exchanges_at_once(asio::io_context& io, const std::shared_ptr<upstream::Client>& client, const std::string& url,
                      int n) {
    int ok = 0;
    int left = n;
    for (int i = 0; i < n; ++i) {
        // The coroutines start only when io runs, after all of them have been queued. The handlers
        // refer to ok and left, which the loop below keeps alive while it counts down.
        asio::co_spawn(io, exchange(client, get(url), {}), [&](std::exception_ptr error, Outcome out) {
            if (!error && !out.failure && out.body == "hello") ++ok;
            --left;
        });
    }
    io.restart();
    // Waits up to 5 s for each next event. If nothing happens for that long the loop stops, and
    // the count returned is below n, which fails the caller's check.
    while (left > 0 && io.run_one_for(std::chrono::seconds(5)) > 0) {
    }
    return ok;
}

TEST(Client, AnIdlePoolKeepsItsLimitPerHostAndLetsItsOldestExpireFirst) {
    AsWorker worker;
    FakeBackend backend(hello_forever);
    upstream::ClientSettings settings;
    // Three exchanges at once need three connections, one more than the pool may keep, so the
    // third has to be closed when it comes back.
    settings.max_idle_per_host = 2;
    settings.idle_timeout = std::chrono::seconds(1);
    asio::io_context io;
    auto client = client_resolving_to({*net::parse_ip_address("127.0.0.1")}, settings, 1);
    const std::string url = "http://backend.test:" + std::to_string(backend.port()) + "/";
    const auto opened = [&] { return client->stats().connections_opened.load(); };

    ASSERT_EQ(exchanges_at_once(io, client, url, 3), 3);
    EXPECT_EQ(opened(), 3u);
    // Two of the three were kept.
    ASSERT_EQ(exchanges_at_once(io, client, url, 3), 3);
    // The second round finds two idle connections and opens one: 3 + 1 = 4.
    EXPECT_EQ(opened(), 4u);

    // The newer idle connection serves and goes back; the older one only ages.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_EQ(exchanges_at_once(io, client, url, 1), 1);
    EXPECT_EQ(opened(), 4u);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // The older one has waited past the idle timeout, the newer one has not: one of the two
    // exchanges reuses the newer, the other needs a connection of its own.
    ASSERT_EQ(exchanges_at_once(io, client, url, 2), 2);
    // By now the older connection has been idle for about 1200 ms against a limit of 1 s, the
    // newer for about 600 ms. One new connection makes 4 + 1 = 5; reusing the oldest first would
    // have refreshed the wrong one and changed this count.
    EXPECT_EQ(opened(), 5u);
}

TEST(Client, IdleConnectionsCloseWhenTheyRunOutWithoutFurtherUse) {
    AsWorker worker;
    // Declared before the backend, whose handler threads write to it, so that it outlives them.
    std::atomic<int> closed{0};
    // One answer per connection, then the backend waits for the client's close (a read that ends
    // at the peer's time limit instead is not counted).
    FakeBackend backend([&closed](Peer& peer, FakeBackend&) {
        if (peer.read_head().empty()) return;
        peer.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
        char byte = 0;
        // recv returns 0 only for an orderly close by the client; a time limit or an error returns
        // -1.
        if (::recv(peer.fd(), &byte, 1, 0) == 0) ++closed;
    });
    upstream::ClientSettings settings;
    settings.idle_timeout = std::chrono::milliseconds(300);
    asio::io_context io;
    auto client = client_resolving_to({*net::parse_ip_address("127.0.0.1")}, settings, 1);
    const std::string url = "http://backend.test:" + std::to_string(backend.port()) + "/";
    ASSERT_EQ(exchanges_at_once(io, client, url, 2), 2);
    // Both connections are still in the pool here, so the closes counted below come from expiry
    // and not from the end of the exchanges.
    EXPECT_EQ(closed.load(), 0);
    // The pool is not used again: its sweep alone closes both, and then ends (the context runs
    // out of work); the backend's threads see the closes a moment later.
    EXPECT_TRUE(test::run_to_idle(io));
    // Allows up to 500 * 10 ms = 5 s for the handler threads to wake and count.
    for (int i = 0; i < 500 && closed.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(closed.load(), 2);
    EXPECT_EQ(client->stats().connections_opened.load(), 2u);
}

TEST(UpstreamBuilder, AnUnchangedBackendKeepsItsClient) {
    upstream::Builder builder(2);
    config::Backend b;
    b.id = "b";
    b.url = "http://127.0.0.1:7001";
    b.allow_private = true;
    config::ValidationPolicy policy;
    policy.proxy_listen = *net::parse_socket_address("127.0.0.1:8080");
    policy.admin_listen = *net::parse_socket_address("127.0.0.1:9090");
    auto handle = builder.address_policy(b, policy, {});
    ASSERT_TRUE(handle);
    auto first = builder.client(b, *handle, false, {}, 10);
    // The address policy is built a second time from equal input, so the builder must recognise
    // the same configuration by its content and not by the identity of the handle.
    auto again = builder.client(b, *builder.address_policy(b, policy, {}), false, {}, 10);
    ASSERT_TRUE(first && again);
    // first still owns its client, so no later client can be given the same address and the
    // pointer comparisons here and below are reliable.
    EXPECT_EQ(first->get(), again->get());
    // Only the timeout differs, 11 against 10, which shows that it is part of what identifies a
    // client.
    auto other_timeout = builder.client(b, *handle, false, {}, 11);
    EXPECT_NE(first->get(), other_timeout->get());
    // Counts as a change although the URL is plain http and the setting would have no effect on
    // the connection.
    b.tls_verify = false;
    auto changed = builder.client(b, *handle, false, {}, 10);
    EXPECT_NE(first->get(), changed->get());
}

}  // namespace
