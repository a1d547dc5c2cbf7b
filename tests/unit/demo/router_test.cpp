/*
 * Exercises the demo backend without a network. Requests are built in memory and handed to the
 * router, or straight to a handler where the router would answer first, and the status, ordered
 * headers and body are compared with literal expectations. Coroutines run on an io_context local
 * to the test or helper, so no event loop is shared. For WebSockets, a 101 answer comes first;
 * only then is the upgrade promise fulfilled with a scripted stream, and the loop runs until the
 * echo task is done. The bytes that task wrote are then compared with frames built by the demo's
 * own encoder.
 */
#include "demo/router.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/base64.h"
#include "demo/handlers.h"
#include "demo/websocket_frame.h"
#include "http/upgrade.h"
#include "pages/builtin.h"
#include "support/async.h"

namespace {

namespace asio = boost::asio;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Holds a response drained to owned values, so it can be compared after the io_context that
// produced it is gone.
struct Answer {
    std::uint16_t status = 0;
    HeaderList headers;
    std::string body;
};

// Copies the fields in iteration order and keeps repeated names. Comparisons therefore depend on
// header order: the cache answer expects cache-control before content-type, the stream answer the
// reverse.
HeaderList header_list(const http::Headers& headers) {
    HeaderList out;
    for (const auto field : headers) out.emplace_back(std::string(field.name), std::string(field.value));
    return out;
}

// The parsed method is dereferenced unchecked, so callers must pass one that parses; extension
// methods such as BREW and PURGE do. Headers are appended rather than set, which lets a test send
// the same name twice.
http::Request make_request(std::string_view method, std::string target, HeaderList headers = {},
                           http::Version version = http::kHttp11) {
    http::Request request;
    request.method = *http::Method::parse(method);
    request.target = std::move(target);
    request.version = version;
    for (const auto& [name, value] : headers) request.headers.append(std::string_view(name), value);
    return request;
}

// Router and request are taken by value so that they live in the coroutine frame until the body
// has been read. The read is capped at 1 MiB, and a failure becomes marker text in the body, so it
// shows up as an ordinary mismatch in the caller's comparison.
asio::awaitable<Answer> exchange(server::Router router, http::Request request) {
    http::Response response = co_await router->handle(request);
    Answer answer{response.status, header_list(response.headers), {}};
    auto body = co_await http::read_to_string(response.body, 1 << 20);
    answer.body = body ? *body : "<body failed: " + body.error().message() + ">";
    co_return answer;
}

// Creates its own io_context and asks for a router on each call, so table rows can be reordered or
// removed without affecting one another.
Answer send(http::Request request) {
    asio::io_context io;
    return *test::run(io, exchange(demo::router(), std::move(request)));
}

// Answer for paths with no route. It comes with status 200, not 404, so tests tell a miss from a
// hit by this body.
const std::string kFallback = R"({"backend":"demo","message":"Request reached the separate demo backend."})";
const HeaderList kJson = {{"content-type", "application/json"}};
const HeaderList kText = {{"content-type", "text/plain; charset=utf-8"}};
// Sent with the router's own 405, which has an empty body. The 405 from the WebSocket handshake
// differs: it carries text and no allow header.
const HeaderList kNotAllowed = {{"allow", "GET,HEAD"}};

TEST(DemoRouter, RoutesMethodsAndFixedAnswers) {
    struct Case {
        std::string method;
        std::string target;
        std::uint16_t status;
        HeaderList headers;
        std::string body;
    };
    const HeaderList html = {{"content-type", "text/html; charset=utf-8"}};
    // Taken from the page source rather than spelled out, so editing the page does not break the
    // routing test.
    const std::string welcome(pages::welcome_document());
    // Paths match exactly and by case: "/echo/", "/STREAM" and "//" all fall through to the
    // fallback. The query is ignored, and an absolute target without a path counts as "/". CONNECT
    // to an authority and OPTIONS "*" match no route. A known path with the wrong method gets 405,
    // except that "/echo" also takes DELETE. HEAD "/ws" gets past the router's method check and is
    // refused by the handshake, hence text instead of an allow header.
    const std::vector<Case> cases = {
        {"GET", "/", 200, html, welcome},
        {"GET", "/?from=query", 200, html, welcome},
        {"GET", "http://demo.localhost", 200, html, welcome},
        {"POST", "/", 405, kNotAllowed, ""},
        {"POST", "/cache-demo", 405, kNotAllowed, ""},
        {"PUT", "/stream", 405, kNotAllowed, ""},
        {"POST", "/ws", 405, kNotAllowed, ""},
        {"CONNECT", "/ws", 405, kNotAllowed, ""},
        {"OPTIONS", "/", 405, kNotAllowed, ""},
        {"GET", "/missing", 200, kJson, kFallback},
        {"DELETE", "/missing?x=1", 200, kJson, kFallback},
        {"BREW", "/coffee", 200, kJson, kFallback},
        {"GET", "/inspect/", 200, kJson, kFallback},
        {"POST", "/echo/", 200, kJson, kFallback},
        {"GET", "/ws/", 200, kJson, kFallback},
        {"GET", "/STREAM", 200, kJson, kFallback},
        {"GET", "//", 200, kJson, kFallback},
        {"CONNECT", "demo.localhost:443", 200, kJson, kFallback},
        {"OPTIONS", "*", 200, kJson, kFallback},
        {"GET", "/ws", 400, kText, "Connection header did not include 'upgrade'"},
        {"HEAD", "/ws", 405, kText, "Request method must be `GET`"},
        {"DELETE", "/echo", 200, {}, ""},
    };
    for (const auto& c : cases) {
        const Answer got = send(make_request(c.method, c.target));
        const std::string what = c.method + " " + c.target;
        EXPECT_EQ(got.status, c.status) << what;
        EXPECT_EQ(got.headers, c.headers) << what;
        EXPECT_EQ(got.body, c.body) << what;
    }
}

TEST(DemoRouter, HeadAnswersLikeGet) {
    // The server drops the body of a HEAD answer; status and headers are those of GET.
    for (const std::string target : {"/", "/cache-demo", "/inspect", "/echo", "/stream", "/ws", "/other"}) {
        // Calls the router directly instead of using send, because both responses are inspected
        // with their bodies unread.
        asio::io_context io;
        const auto router = demo::router();
        auto get = make_request("GET", target);
        auto head = make_request("HEAD", target);
        const http::Response for_get = *test::run(io, router->handle(get));
        const http::Response for_head = *test::run(io, router->handle(head));
        // A bare GET gets 400 here for its missing Connection header while HEAD gets 405, so the
        // two cannot be compared like the other targets.
        if (target == "/ws") {
            EXPECT_EQ(for_head.status, 405);  // the handshake needs GET
            continue;
        }
        EXPECT_EQ(for_head.status, for_get.status) << target;
        EXPECT_EQ(header_list(for_head.headers), header_list(for_get.headers)) << target;
        // An allow header would mean that the router's method check had turned HEAD away.
        EXPECT_FALSE(for_head.headers.contains(http::Token::allow)) << target;
    }
}

// Builds the expected JSON by pasting the arguments in unescaped, so callers pass text that is
// already JSON-escaped. The query gets no quotes from here: pass null for a target without "?", or
// a quoted string, as in R"("")" for a bare "?". The result is compared as text, so the
// alphabetical key order matters.
std::string inspect_json(std::string_view forwarded_for, std::string_view proto, std::string_view host,
                         std::string_view version, std::string_view method, std::string_view path,
                         std::string_view query, std::string_view request_id) {
    return std::string(R"({"backend":"demo","forwarded_for":")") + std::string(forwarded_for) +
           R"(","forwarded_proto":")" + std::string(proto) + R"(","host":")" + std::string(host) +
           R"(","http_version":")" + std::string(version) + R"(","method":")" + std::string(method) + R"(","path":")" +
           std::string(path) + R"(","query":)" + std::string(query) + R"(,"request_id":")" + std::string(request_id) +
           R"("})";
}

TEST(DemoRouter, InspectDescribesTheRequest) {
    struct Case {
        std::string method;
        std::string target;
        HeaderList headers;
        http::Version version;
        std::string body;
    };
    // Two x-forwarded-for fields check that the first one is reported. The request id contains a
    // real tab, which must come back as the two characters \t in the JSON.
    const HeaderList forwarded = {{"x-forwarded-for", "203.0.113.7"},
                                  {"x-forwarded-for", "198.51.100.1"},
                                  {"x-forwarded-proto", "https"},
                                  {"host", "demo.localhost:8080"},
                                  {"x-request-id", "req-1\tb"}};
    // The query starts after the first "?", so "/inspect?a=1&b=2?c" reports "a=1&b=2?c". Quotes
    // inside it are escaped. A host with bytes above ASCII, or a request id containing 0x7f, is
    // reported as an empty string, unlike the tab above, which is kept. The version is printed
    // with both numbers, so HTTP/2 reads "HTTP/2.0".
    const std::vector<Case> cases = {
        {"GET", "/inspect", {}, http::kHttp11, inspect_json("", "", "", "HTTP/1.1", "GET", "/inspect", "null", "")},
        {"GET", "/inspect?", {}, http::kHttp11, inspect_json("", "", "", "HTTP/1.1", "GET", "/inspect", R"("")", "")},
        {"POST",
         "/inspect?a=1&b=2?c",
         {},
         http::kHttp10,
         inspect_json("", "", "", "HTTP/1.0", "POST", "/inspect", R"("a=1&b=2?c")", "")},
        {"PURGE", "/inspect", forwarded, http::kHttp11,
         inspect_json("203.0.113.7", "https", "demo.localhost:8080", "HTTP/1.1", "PURGE", "/inspect", "null",
                      "req-1\\tb")},
        {"GET",
         "https://demo.localhost/inspect?q=\"x\"",
         {},
         http::kHttp2,
         inspect_json("", "", "", "HTTP/2.0", "GET", "/inspect", R"("q=\"x\"")", "")},
        {"GET",
         "/inspect",
         {{"host", "caf\xc3\xa9.example"}, {"x-request-id", "bell\x7f"}},
         http::kHttp3,
         inspect_json("", "", "", "HTTP/3.0", "GET", "/inspect", "null", "")},
        {"GET",
         "/inspect",
         {},
         http::Version{0, 9},
         inspect_json("", "", "", "HTTP/0.9", "GET", "/inspect", "null", "")},
    };
    for (const auto& c : cases) {
        const Answer got = send(make_request(c.method, c.target, c.headers, c.version));
        EXPECT_EQ(got.status, 200) << c.target;
        EXPECT_EQ(got.headers, kJson) << c.target;
        EXPECT_EQ(got.body, c.body) << c.target;
    }

    // Targets that never reach "/inspect" through the router.
    EXPECT_EQ(demo::inspect(make_request("CONNECT", "demo.localhost:443")).headers.size(), 1u);
    asio::io_context io;
    // These requests are temporaries that are gone before the bodies are read, so a response must
    // not refer back to its request. Expected paths are empty for CONNECT, "*" for the asterisk
    // form, and "/" for an absolute target that goes directly from host to query.
    auto connect = demo::inspect(make_request("CONNECT", "demo.localhost:443"));
    auto asterisk = demo::inspect(make_request("OPTIONS", "*"));
    auto absolute = demo::inspect(make_request("GET", "http://demo.localhost?x"));
    EXPECT_EQ(*test::run(io, http::read_to_string(connect.body, 4096)),
              inspect_json("", "", "", "HTTP/1.1", "CONNECT", "", "null", ""));
    EXPECT_EQ(*test::run(io, http::read_to_string(asterisk.body, 4096)),
              inspect_json("", "", "", "HTTP/1.1", "OPTIONS", "*", "null", ""));
    EXPECT_EQ(*test::run(io, http::read_to_string(absolute.body, 4096)),
              inspect_json("", "", "", "HTTP/1.1", "GET", "/", R"("x")", ""));
}

// A body source that counts how often it was pulled.
class CountingSource final : public http::BodySource {
public:
    // The counter belongs to the test and must outlive this source. It sits outside because the
    // body takes ownership of the source, yet the test still needs the count.
    explicit CountingSource(int* pulls) : pulls_(pulls) {}
    asio::awaitable<base::Result<http::Frame>> next() override {
        ++*pulls_;
        // Pulls one to three each yield "abc" and the fourth ends the stream, so a full read gives
        // nine bytes.
        if (*pulls_ > 3) co_return http::Frame::make_end();
        co_return http::Frame::make_data("abc");
    }

private:
    int* pulls_;
};

TEST(DemoRouter, EchoPassesTheBodyThrough) {
    auto typed = make_request("POST", "/echo", {{"content-type", "text/plain"}, {"x-other", "1"}});
    typed.body = http::Body::from_string("xyz");
    const Answer got = send(std::move(typed));
    EXPECT_EQ(got.status, 200);
    // Only content-type is copied from the request; x-other must not come back.
    EXPECT_EQ(got.headers, (HeaderList{{"content-type", "text/plain"}}));
    EXPECT_EQ(got.body, "xyz");

    // A streaming body is handed over unread: the answer's body is the request's source.
    asio::io_context io;
    int pulls = 0;
    auto streaming = make_request("PUT", "/echo?x");
    streaming.body = http::Body::from_source(std::make_unique<CountingSource>(&pulls));
    // Remembered before the router runs, since the body moves from the request into the response.
    // Comparing addresses afterwards proves that the source itself was passed on, not a buffered
    // copy of its data.
    const http::BodySource* source = streaming.body.source();
    http::Response response = *test::run(io, demo::router()->handle(streaming));
    // Must be checked before the read below, which is what drives the pulls.
    EXPECT_EQ(pulls, 0);
    EXPECT_EQ(response.body.source(), source);
    EXPECT_TRUE(response.headers.empty());
    EXPECT_EQ(*test::run(io, http::read_to_string(response.body, 100)), "abcabcabc");
}

TEST(DemoRouter, CacheDemoIsStampedPublicText) {
    const std::string line = "This is an anonymous demo object, fresh for 30 seconds.\n";
    std::string text;
    // The body is one stamped line followed by a hundred copies of this line. Changing either text
    // in the handler means changing it here too.
    for (int i = 0; i < 100; ++i) text += line;
    EXPECT_EQ(demo::cache_demo_body(0), "ZelGate public cache demo. Origin generation time: 0 ms\n" + text);
    EXPECT_EQ(demo::cache_demo_body(1765670400123),
              "ZelGate public cache demo. Origin generation time: 1765670400123 ms\n" + text);

    // The clock is read before and after the request, in the same millisecond unit as the stamp.
    // The stamp must fall between the two, ends included, as all three readings may land in the
    // same millisecond.
    const auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const Answer got = send(make_request("GET", "/cache-demo"));
    const auto after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.headers,
              (HeaderList{{"cache-control", "public, max-age=30"}, {"content-type", "text/plain; charset=utf-8"}}));
    const std::string prefix = "ZelGate public cache demo. Origin generation time: ";
    // Stops the test on a wrong prefix, since the number parsing below would throw if no digits
    // followed.
    ASSERT_EQ(got.body.substr(0, prefix.size()), prefix);
    // Parsing ends at the space before "ms", so the rest of the body does not disturb it.
    const auto stamp = std::stoll(got.body.substr(prefix.size()));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // Rebuilding the body from the parsed stamp checks everything after the number without knowing
    // the time in advance.
    EXPECT_EQ(got.body, demo::cache_demo_body(static_cast<std::uint64_t>(stamp)));
}

// Collects data frames one by one, so piece boundaries stay visible, which read_to_string would
// lose. The body is taken by value to live as long as the coroutine. At most 20 pulls are made, so
// a stream that never ends fails the count instead of hanging, and a read error is recorded as an
// extra entry that fails the comparison.
asio::awaitable<std::vector<std::string>> stream_frames(http::Body body) {
    std::vector<std::string> frames;
    for (int i = 0; i < 20; ++i) {
        auto frame = co_await body.next();
        if (!frame) {
            frames.push_back("<error>");
            break;
        }
        if (frame->is_end()) break;
        frames.emplace_back(frame->data);
    }
    co_return frames;
}

TEST(DemoRouter, StreamYieldsEightTimedPieces) {
    asio::io_context io;
    auto request = make_request("GET", "/stream");
    http::Response response = *test::run(io, demo::router()->handle(request));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(header_list(response.headers),
              (HeaderList{{"content-type", "text/plain; charset=utf-8"}, {"cache-control", "no-store"}}));
    // The size is not announced in advance, as expected of a body produced piece by piece.
    EXPECT_FALSE(response.body.size_hint().exact());
    EXPECT_FALSE(response.body.is_end_stream());
    const auto frames = *test::run(io, stream_frames(std::move(response.body)));
    ASSERT_EQ(frames.size(), 8u);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i], "chunk=" + std::to_string(i + 1) + " backend=demo streaming=true\n");
        // For example "chunk=1 backend=demo streaming=true" is 35 characters plus the newline. The
        // length stays constant because the numbers 1 to 8 have one digit.
        EXPECT_EQ(frames[i].size(), 36u);
    }
}

// An upgraded stream fed from a script of client bytes, recording what the server writes.
class ScriptedIo final : public http::UpgradedIo {
public:
    // Shared between stream and test: the stream is given away to the upgrade promise, so the test
    // keeps its own reference to read the outcome.
    struct Record {
        std::string written;
        bool closed = false;
    };
    ScriptedIo(asio::any_io_executor executor, std::deque<std::string> reads, std::shared_ptr<Record> record)
        : executor_(std::move(executor)), reads_(std::move(reads)), record_(std::move(record)) {}

    asio::any_io_executor get_executor() override { return executor_; }
    // One call serves at most one script entry, so entry boundaries act as network read
    // boundaries; an entry larger than the buffer is spread over several calls. An exhausted
    // script returns 0, meaning the client has closed. An empty entry would also return 0, so
    // scripts should not contain one.
    asio::awaitable<base::Result<std::size_t>> read_some(std::span<char> buffer) override {
        if (reads_.empty()) co_return 0;
        std::string& front = reads_.front();
        const std::size_t n = std::min(buffer.size(), front.size());
        std::copy_n(front.data(), n, buffer.data());
        front.erase(0, n);
        if (front.empty()) reads_.pop_front();
        co_return n;
    }
    // Writes are joined into one string, so tests check the byte sequence but not how it was split
    // into calls.
    asio::awaitable<base::Status> write_all(std::string_view bytes) override {
        record_->written += bytes;
        co_return base::Status{};
    }
    asio::awaitable<base::Status> shutdown_send() override { co_return base::Status{}; }
    void close() noexcept override { record_->closed = true; }

private:
    asio::any_io_executor executor_;
    std::deque<std::string> reads_;
    std::shared_ptr<Record> record_;
};

// Encodes a client frame, which WebSocket requires to be masked. The first byte combines the
// final-fragment bit 0x80 with the opcode: 0x81 is a complete text message, 0x01 opens a
// fragmented one and 0x80 is its last continuation.
std::string masked(std::uint8_t first, std::string_view payload) {
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    std::string out;
    out += static_cast<char>(first);
    // Lengths below 126 fit in the second byte next to the mask bit 0x80. Up to 65535, the marker
    // 126 is followed by two bytes; beyond that, 127 is followed by eight, high byte first. A
    // payload of 65536 gives 127, then 00 00 00 00 00 01 00 00.
    if (payload.size() < 126) {
        out += static_cast<char>(0x80 | payload.size());
    } else if (payload.size() <= 0xffff) {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xff);
    } else {
        out += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    out.append(mask, 4);
    // The four mask bytes repeat over the payload: "h" (0x68) at index 0 becomes 0x68 ^ 0x11 =
    // 0x79.
    for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ mask[i % 4]);
    return out;
}

// A complete, acceptable handshake that the refusal cases alter one header at a time. Mixed case
// and the extra keep-alive token check that Connection and Upgrade are matched loosely. The chat
// protocol is offered, but the 101 does not select it.
const HeaderList kHandshake = {{"host", "127.0.0.1:9000"},      {"connection", "keep-alive, Upgrade"},
                               {"upgrade", "WebSocket"},        {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
                               {"sec-websocket-version", "13"}, {"sec-websocket-protocol", "chat"}};

// Runs a handshake on a request that may switch, feeds the echo the client's bytes in the given
// reads and returns what the server wrote after the 101.
std::shared_ptr<ScriptedIo::Record> run_echo(std::deque<std::string> reads, http::Response* switching = nullptr) {
    asio::io_context io;
    auto request = make_request("GET", "/ws", kHandshake);
    // The handle travels inside the request and marks it as able to switch; the promise stays here
    // to supply the stream later.
    auto [promise, handle] = http::UpgradePromise::make(io.get_executor());
    request.extensions.insert(handle);
    http::Response response = *test::run(io, demo::router()->handle(request));
    EXPECT_EQ(response.status, 101);
    auto record = std::make_shared<ScriptedIo::Record>();
    // Fulfilled only after the 101 has been returned, as the echo task starts by waiting for this
    // stream. The record was created separately because the stream is moved away here.
    promise.fulfil(std::make_unique<ScriptedIo>(io.get_executor(), std::move(reads), record));
    // Lets the echo task run to its end; a task still waiting would make this false.
    EXPECT_TRUE(test::run_to_idle(io));
    if (switching) *switching = std::move(response);
    return record;
}

TEST(DemoWebSocket, HandshakeRefusalsInOrder) {
    struct Case {
        const char* name;
        std::string method;
        HeaderList headers;
        http::Version version;
        bool can_upgrade;
        std::uint16_t status;
        std::string body;
    };
    auto without = [](std::string_view name) {
        HeaderList out;
        for (const auto& h : kHandshake) {
            if (h.first != name) out.push_back(h);
        }
        return out;
    };
    // Removes the old field before appending, so the request carries just the new value.
    auto with = [&](std::string name, std::string value) {
        HeaderList out = without(name);
        out.emplace_back(std::move(name), std::move(value));
        return out;
    };
    // With several things wrong, the earliest check decides the answer. The last row lacks both
    // the key and the upgrade handle and reports the key, so headers are checked before upgrade
    // support, whose absence gives 426. On HTTP/2 the required method is CONNECT, and then the
    // protocol pseudo-header is examined.
    const std::vector<Case> cases = {
        {"HEAD", "HEAD", kHandshake, http::kHttp11, true, 405, "Request method must be `GET`"},
        {"no connection", "GET", without("connection"), http::kHttp11, true, 400,
         "Connection header did not include 'upgrade'"},
        {"connection close", "GET", with("connection", "close"), http::kHttp11, true, 400,
         "Connection header did not include 'upgrade'"},
        {"no upgrade", "GET", without("upgrade"), http::kHttp11, true, 400,
         "`Upgrade` header did not include 'websocket'"},
        {"other upgrade", "GET", with("upgrade", "h2c"), http::kHttp11, true, 400,
         "`Upgrade` header did not include 'websocket'"},
        {"no key", "GET", without("sec-websocket-key"), http::kHttp11, true, 400, "`Sec-WebSocket-Key` header missing"},
        {"no version", "GET", without("sec-websocket-version"), http::kHttp11, true, 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"version 8", "GET", with("sec-websocket-version", "8"), http::kHttp11, true, 400,
         "`Sec-WebSocket-Version` header did not include '13'"},
        {"cannot upgrade", "GET", kHandshake, http::kHttp10, false, 426,
         "WebSocket request couldn't be upgraded since no upgrade state was present"},
        {"HTTP/2 GET", "GET", kHandshake, http::kHttp2, true, 405, "Request method must be `CONNECT`"},
        {"HTTP/2 CONNECT", "CONNECT", kHandshake, http::kHttp2, true, 400,
         "`:protocol` pseudo-header did not include 'websocket'"},
        {"key checked before version", "GET", without("sec-websocket-key"), http::kHttp11, false, 400,
         "`Sec-WebSocket-Key` header missing"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        auto request = make_request(c.method, "/ws", c.headers, c.version);
        auto [promise, handle] = http::UpgradePromise::make(io.get_executor());
        if (c.can_upgrade) request.extensions.insert(handle);
        // Calls the handler directly, because the router answers CONNECT on "/ws" with its own 405
        // before the handshake is reached.
        http::Response response = demo::websocket(request, io.get_executor());
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(header_list(response.headers), kText) << c.name;
        EXPECT_EQ(*test::run(io, http::read_to_string(response.body, 4096)), c.body) << c.name;
        // A refusal must leave the handle in the request rather than consume it.
        EXPECT_EQ(request.extensions.contains<http::OnUpgrade>(), c.can_upgrade) << c.name;
        EXPECT_TRUE(test::run_to_idle(io)) << c.name;  // no echo task waits
    }
}

TEST(DemoWebSocket, SwitchesWithTheAcceptValue) {
    http::Response response;
    const auto record = run_echo({}, &response);
    // The accept value is the Base64 SHA-1 of the request key joined with the protocol's fixed
    // GUID, so it changes if the key in kHandshake does.
    EXPECT_EQ(header_list(response.headers), (HeaderList{{"connection", "upgrade"},
                                                         {"upgrade", "websocket"},
                                                         {"sec-websocket-accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}}));
    EXPECT_TRUE(response.body.is_end_stream());
    EXPECT_EQ(record->written, "");  // the client closed at once
    EXPECT_TRUE(record->closed);
}

TEST(DemoWebSocket, EchoRules) {
    struct Case {
        const char* name;
        std::deque<std::string> reads;
        std::string written;
    };
    // Exactly the largest message that is echoed; one more byte is refused in the over-limit case.
    const std::string big(65536, 'b');
    // A close payload starts with a two-byte code, high byte first: 0x03e8 is 1000. Below, 0x03ed
    // is 1005, 0x03ea is 1002 and 0x03f1 is 1009.
    const std::string close_1000 = std::string("\x03\xe8", 2) + "done";
    // Pings are answered with the same payload, pongs are ignored, and nothing after a close is
    // echoed. Fragments come back as one frame, even with a read ending inside the first header:
    // five bytes cover the two length bytes and three of the four mask bytes. A reserved close
    // code or an oversized message gets a close frame with a reason. An unmasked frame, invalid
    // UTF-8 or a stream cut mid-frame ends without any reply. Strings with a zero byte need the
    // explicit length, or they would stop there.
    const std::vector<Case> cases = {
        {"text, ping, pong, binary, close",
         {masked(0x81, "hello") + masked(0x89, "are you there"), masked(0x8a, "ignored"),
          masked(0x82, std::string("\x00\xff", 2)) + masked(0x88, close_1000) + masked(0x81, "after close")},
         demo::encode_frame(demo::Opcode::text, "hello") + demo::encode_frame(demo::Opcode::pong, "are you there") +
             demo::encode_frame(demo::Opcode::binary, std::string("\x00\xff", 2)) +
             demo::encode_frame(demo::Opcode::close, close_1000)},
        {"fragments split across reads",
         {masked(0x01, "frag").substr(0, 5), masked(0x01, "frag").substr(5) + masked(0x80, "ments")},
         demo::encode_frame(demo::Opcode::text, "fragments")},
        {"close without a code", {masked(0x88, "")}, demo::encode_frame(demo::Opcode::close, "")},
        {"close with a reserved code",
         {masked(0x88, std::string("\x03\xed", 2))},
         demo::encode_frame(demo::Opcode::close, std::string("\x03\xea", 2) + "Protocol violation")},
        {"largest message", {masked(0x82, big)}, demo::encode_frame(demo::Opcode::binary, big)},
        {"message over the limit",
         {masked(0x81, "first") + masked(0x82, big + "x") + masked(0x81, "never")},
         demo::encode_frame(demo::Opcode::text, "first") +
             demo::encode_frame(demo::Opcode::close, std::string("\x03\xf1", 2) + "message too big")},
        {"unmasked frame", {std::string("\x81\x02hi", 4)}, ""},
        {"invalid text", {masked(0x81, "\xc0\xaf")}, ""},
        {"client goes away mid-frame", {masked(0x81, "cut").substr(0, 4)}, ""},
    };
    for (const auto& c : cases) {
        const auto record = run_echo(c.reads);
        EXPECT_EQ(record->written, c.written) << c.name;
        // Whatever the outcome, with or without a closing frame, the server must close the stream.
        EXPECT_TRUE(record->closed) << c.name;
    }
}

}  // namespace
