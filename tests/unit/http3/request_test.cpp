/*
 * Runs single HTTP/3 requests through serve_request against fakes and checks what goes out on the
 * stream. An Exchange holds a router with a prepared answer, a sender that records its events as
 * text, and a receiver that plays the request body. The router first reads the request body to its
 * end or error and then answers, so a test can check both what the handler saw and the order of
 * head, data, trailers, finish or reset. Extended CONNECT and tunnel responses take other paths,
 * and the last tests cover those.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "fakes.h"
#include "http/connect_protocol.h"
#include "http3/request.h"
#include "server/extensions.h"
#include "support/async.h"

namespace {

namespace asio = boost::asio;
using http3_test::RecordingSender;
using http3_test::ScriptedReceiver;

// A source that yields its frames, then the end or an error.
class Frames final : public http::BodySource {
public:
    std::deque<http::Frame> frames;
    // Takes effect only once the queue is empty, so a test can have some data sent before the
    // failure. Left unset, the source ends normally, and further reads keep giving the end.
    std::optional<std::string> error;

    asio::awaitable<base::Result<http::Frame>> next() override {
        if (!frames.empty()) {
            http::Frame f = std::move(frames.front());
            frames.pop_front();
            co_return f;
        }
        if (error) co_return base::fail("{}", *error);
        co_return http::Frame::make_end();
    }
};

// Answers with a prepared response and keeps what it saw of the request.
class Router final : public server::Handler {
public:
    // Must be set wherever the router is expected to run, because calling an empty std::function
    // throws. The test of refused heads leaves it empty.
    std::function<http::Response()> respond;
    int calls = 0;
    std::string body_seen;
    std::optional<std::string> body_error;
    bool had_shutdown = false;
    // Stays 0 when the request carries no transport extension, so an expected 1 also proves that
    // the extension was attached.
    std::uint8_t transport = 0;
    http::Version version;

    asio::awaitable<http::Response> handle(http::Request& request) override {
        ++calls;
        version = request.version;
        had_shutdown = request.extensions.contains<server::ServerShutdown>();
        if (const auto* t = request.extensions.get<server::Transport>()) transport = t->value;
        // Bounded so that a body which never ends cannot hang the test. Trailers are read past
        // without being kept.
        for (int i = 0; i < 16; ++i) {
            auto frame = co_await request.body.next();
            if (!frame) {
                // An error ends the reading but not the handling: the response below is still
                // produced, as a real handler could answer 400.
                body_error = frame.error().joined();
                break;
            }
            if (frame->is_end()) break;
            if (frame->is_data()) body_seen += frame->data;
        }
        co_return respond();
    }
};

// One request with its own fakes. They gather events, calls and stop codes, so each request needs
// a fresh Exchange to keep its results apart.
struct Exchange {
    std::shared_ptr<Router> router = std::make_shared<Router>();
    std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
    std::shared_ptr<ScriptedReceiver> receiver = std::make_shared<ScriptedReceiver>();

    void go(http::Request request) {
        asio::io_context io;
        // The five seconds given here come back as the limit on each data send, which
        // ResponseWithBodyAndTrailers checks.
        http3::RequestContext context{
            .router = router, .peer = {}, .local = {}, .shutdown = {}, .send_timeout = std::chrono::seconds(5)};
        // The sender and receiver are passed as shared pointers and stay owned by the Exchange, so
        // their records can be read after the request is done.
        test::run(io, http3::serve_request(std::move(request), sender, receiver, std::move(context)));
    }
};

// The base request of these tests: they change the method, headers or extensions afterwards. The
// version is set here because the router records it.
http::Request get(std::string target = "https://a.example/") {
    http::Request r;
    r.method = http::Method(http::MethodKind::get);
    r.target = std::move(target);
    r.version = http::kHttp3;
    return r;
}

// The body is built from a string, so its size is known up front, unlike that of a Frames source.
http::Response text(std::uint16_t status, std::string body) {
    http::Response r;
    r.status = status;
    r.body = http::Body::from_string(std::move(body));
    return r;
}

TEST(Http3Request, HeadsWithConnectionFieldsNeverReachTheRouter) {
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"connection", "close"}, {"upgrade", "websocket"}, {"te", "gzip"}, {"transfer-encoding", "chunked"}}) {
        Exchange run;
        http::Request r = get();
        r.headers.append(std::string_view(name), value);
        run.go(std::move(r));
        EXPECT_EQ(run.router->calls, 0) << name;
        // 270 is 0x010e, H3_MESSAGE_ERROR. The reset is the sole event, so no response head goes
        // out for such a request.
        EXPECT_EQ(run.sender->events, (std::vector<std::string>{"reset 270"})) << name;
    }
}

TEST(Http3Request, ResponseWithBodyAndTrailers) {
    Exchange run;
    run.receiver->chunks = {"he", "llo"};
    run.router->respond = [] {
        auto source = std::make_unique<Frames>();
        source->frames.push_back(http::Frame::make_data("one"));
        // The empty frame must not become a send: the events go straight from "data one" to "data
        // two", and only two data limits are recorded.
        source->frames.push_back(http::Frame::make_data(""));
        source->frames.push_back(http::Frame::make_data("two"));
        http::Headers trailers;
        trailers.append("x-checksum", "abc");
        // Names x-gone as hop-by-hop, so both this field and x-gone must be missing from the
        // trailers sent.
        trailers.append("connection", "x-gone");
        trailers.append("x-gone", "1");
        source->frames.push_back(http::Frame::make_trailers(std::move(trailers)));
        http::Response r;
        r.status = 200;
        r.headers.append("keep-alive", "timeout=5");
        r.headers.append("x-kept", "1");
        r.body = http::Body::from_source(std::move(source));
        return r;
    };
    http::Request r = get();
    r.method = http::Method(http::MethodKind::post);
    // Matches the two chunks, 2 + 3 bytes; another value would make the body report a length error
    // to the router.
    r.headers.append("content-length", "5");
    run.go(std::move(r));
    EXPECT_EQ(run.router->body_seen, "hello");
    EXPECT_EQ(run.router->version, http::kHttp3);
    EXPECT_EQ(run.router->transport, 1);
    EXPECT_TRUE(run.router->had_shutdown);
    EXPECT_EQ(run.sender->events,
              (std::vector<std::string>{"head 200", "data one", "data two", "trailers x-checksum=abc", "finish"}));
    // Each data chunk may wait for room only as long as the send timeout.
    const std::optional<std::chrono::nanoseconds> limit = std::chrono::seconds(5);
    EXPECT_EQ(run.sender->data_limits, (std::vector<std::optional<std::chrono::nanoseconds>>{limit, limit}));
    EXPECT_FALSE(run.sender->head_fields.contains("keep-alive"));
    EXPECT_TRUE(run.sender->head_fields.contains("x-kept"));
}

TEST(Http3Request, BufferedBodyGetsItsLengthAndHeadGetsNoData) {
    Exchange run;
    run.router->respond = [] { return text(200, "hello"); };
    run.go(get());
    EXPECT_EQ(run.sender->events, (std::vector<std::string>{"head 200", "data hello", "finish"}));
    EXPECT_EQ(run.sender->head_fields.get("content-length"), "5");

    Exchange head;
    // The same answer as to the GET above, but a HEAD request gets only the head, and the stream
    // is still finished cleanly rather than reset.
    head.router->respond = [] { return text(200, "hello"); };
    http::Request r = get();
    r.method = http::Method(http::MethodKind::head);
    head.go(std::move(r));
    EXPECT_EQ(head.sender->events, (std::vector<std::string>{"head 200", "finish"}));
}

TEST(Http3Request, FailuresResetWithInternalError) {
    Exchange body_error;
    body_error.router->respond = [] {
        auto source = std::make_unique<Frames>();
        source->frames.push_back(http::Frame::make_data("part"));
        // By the time the source fails, the head and "part" are already out, so the status can no
        // longer change. A reset with 258, 0x0102 or H3_INTERNAL_ERROR, tells the client that the
        // response is incomplete.
        source->error = "backend went away";
        http::Response r;
        r.body = http::Body::from_source(std::move(source));
        return r;
    };
    body_error.go(get());
    EXPECT_EQ(body_error.sender->events, (std::vector<std::string>{"head 200", "data part", "reset 258"}));

    Exchange send_error;
    // Here the sending side fails instead. The refused chunk leaves no event, and the stream is
    // reset with the same code and never finished.
    send_error.sender->fail_data = true;
    send_error.router->respond = [] { return text(200, "hello"); };
    send_error.go(get());
    EXPECT_EQ(send_error.sender->events, (std::vector<std::string>{"head 200", "reset 258"}));
}

TEST(Http3Request, RequestBodyErrorsReachTheRouter) {
    Exchange run;
    // Seven bytes against a declared three: the router gets the error in place of the data.
    run.receiver->chunks = {"toolong"};
    run.router->respond = [] { return text(400, ""); };
    http::Request r = get();
    r.method = http::Method(http::MethodKind::post);
    r.headers.append("content-length", "3");
    run.go(std::move(r));
    EXPECT_EQ(run.router->body_error, "HTTP/3 Content-Length exceeded");
    // Stopped for the overrun, then (a no-op on a real stream) once the response is complete.
    EXPECT_EQ(run.receiver->stopped, (std::vector<std::uint64_t>{0x010e, 0x0100}));
}

TEST(Http3Request, ExtendedConnect) {
    // A WebSocket request the router refuses: its request side is stopped with H3_REQUEST_CANCELLED.
    Exchange refused;
    refused.router->respond = [] { return text(403, "no"); };
    http::Request ws = get();
    ws.method = http::Method(http::MethodKind::connect);
    ws.extensions.insert(http::ConnectProtocol{"websocket"});
    // Bytes after a WebSocket CONNECT belong to the tunnel, not to a request body, so the router
    // must see an empty body even though they are waiting.
    refused.receiver->chunks = {"frame bytes"};
    refused.go(std::move(ws));
    EXPECT_EQ(refused.router->body_seen, "");
    EXPECT_EQ(refused.receiver->stopped, (std::vector<std::uint64_t>{0x010c}));
    EXPECT_EQ(refused.sender->events, (std::vector<std::string>{"head 403", "data no", "finish"}));

    // Other protocols: an empty body and an ordinary answer.
    Exchange other;
    other.router->respond = [] { return text(501, ""); };
    http::Request udp = get();
    udp.method = http::Method(http::MethodKind::connect);
    udp.extensions.insert(http::ConnectProtocol{"connect-udp"});
    other.receiver->chunks = {"datagram"};
    other.go(std::move(udp));
    EXPECT_EQ(other.router->body_seen, "");
    // Unlike the refused WebSocket above, the request side is left alone here, with no stop code
    // at all.
    EXPECT_TRUE(other.receiver->stopped.empty());
    EXPECT_EQ(other.sender->events, (std::vector<std::string>{"head 501", "finish"}));
}

// A tunnel that records that it ran and on which halves.
class Tunnel final : public http::StreamTunnel {
public:
    int runs = 0;
    bool had_receiver = false;
    // Sends one chunk without a time limit and then fails on purpose, so the test can show what
    // the caller does with a failed tunnel.
    asio::awaitable<base::Status> run(std::shared_ptr<http::StreamSender> sender,
                                      std::shared_ptr<http::StreamReceiver> receiver) override {
        ++runs;
        had_receiver = receiver != nullptr;
        co_await sender->send_data("tunnelled", std::nullopt);
        co_return base::fail("backend went away");
    }
};

TEST(Http3Request, TunnelHandOff) {
    // A WebSocket Extended CONNECT answered with a tunnel: the head, then the tunnel owns the stream.
    Exchange ws;
    auto tunnel = std::make_shared<Tunnel>();
    // The capture shares ownership with the test, which reads the counters after the response that
    // carried the tunnel is gone.
    ws.router->respond = [tunnel] {
        http::Response r;
        r.status = 200;
        r.extensions.insert(http::StreamTunnelHandoff{tunnel});
        return r;
    };
    http::Request connect = get();
    connect.method = http::Method(http::MethodKind::connect);
    connect.extensions.insert(http::ConnectProtocol{"websocket"});
    ws.go(std::move(connect));
    EXPECT_EQ(tunnel->runs, 1);
    EXPECT_TRUE(tunnel->had_receiver);
    // Neither a finish nor a reset follows, although the tunnel returned an error: after the
    // hand-off, ending the stream is left to the tunnel.
    EXPECT_EQ(ws.sender->events, (std::vector<std::string>{"head 200", "data tunnelled"}));
    // A tunnel has no length to announce, in contrast to the buffered answers above.
    EXPECT_FALSE(ws.sender->head_fields.contains("content-length"));
    EXPECT_TRUE(ws.receiver->stopped.empty());

    // A tunnel for an ordinary request is never run: the head goes out, then the stream is reset.
    Exchange plain;
    auto unused = std::make_shared<Tunnel>();
    plain.router->respond = [unused] {
        http::Response r;
        r.status = 200;
        r.extensions.insert(http::StreamTunnelHandoff{unused});
        return r;
    };
    plain.go(get());
    EXPECT_EQ(unused->runs, 0);
    EXPECT_EQ(plain.sender->events, (std::vector<std::string>{"head 200", "reset 258"}));
}

}  // namespace
