// The pipeline behind the HTTP/1.1 server on loopback: real connection facts, a streamed
// request body through the metered wrapper and one log entry per exchange.

#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/cancellation.h"
#include "base/semaphore.h"
#include "fixture.h"
#include "model/pages/page.h"
#include "pages/serve.h"
#include "server/listener.h"
#include "server/serve.h"
#include "server/workers.h"

namespace proxy_test {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// The server runs on workers_ while the test body acts as a blocking client with its own
// io_context. SetUp puts the listener, the config and the frontend coroutine in place before the
// workers start, and TearDown undoes that in reverse. Changes to stage_ belong before the call to
// exchange(), because after that the server may be running the stage.
class Loopback : public Pipeline {
protected:
    // The listener is bound before the config is loaded because the config has to name the real
    // port: binding to port 0 lets the system pick a free one, and that number is then written
    // into the endpoint's address.
    void SetUp() override {
        auto listener = server::Listener::bind(workers_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        ASSERT_TRUE(listener) << listener.error().joined();
        // Read here because the listener is moved into serve_frontend below.
        port_ = listener->local_endpoint().port();
        const std::string listeners = R"("listeners":{"endpoints":[{"id":"http","binding":{"address":"127.0.0.1:)" +
                                      std::to_string(port_) + R"("}}]})";
        load("{" + listeners + R"(,"vhosts":[)" + vhost_json("app", {"app.example.com"}, {"http"}) + "]}");
        stage_->read_body = true;
        // The completion handler ignores both the exception and the status, so stopped_ is set
        // whether the frontend returns normally or throws. TearDown needs just the fact that it
        // ended.
        asio::co_spawn(
            workers_.executor(0),
            server::serve_frontend(std::move(*listener), 2s, router_, shutdown_, base::Semaphore::create(8), metrics_),
            [this](std::exception_ptr, base::Status) { stopped_.set_value(); });
        workers_.start();
    }

    // The frontend must have ended before the workers stop, since its completion handler runs on
    // them and touches stopped_. The wait uses EXPECT rather than ASSERT so that a timeout after
    // 10 s still goes on to stop and join the thread.
    void TearDown() override {
        shutdown_.cancel();
        EXPECT_EQ(stopped_.get_future().wait_for(10s), std::future_status::ready);
        workers_.stop();
        workers_.join();
    }

    // Sends the requests on one connection and reads until the server closes it.
    std::string exchange(const std::string& requests) {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        asio::write(s, asio::buffer(requests));
        std::string out;
        char buf[4096];
        boost::system::error_code ec;
        // The loop ends when the server closes, so the last request must carry "Connection:
        // close"; otherwise read_some blocks. The bound of 1000 limits the number of reads, not
        // the time spent in one.
        for (int i = 0; i < 1000; ++i) {
            const auto n = s.read_some(asio::buffer(buf), ec);
            // End of stream arrives as an error code too. Any other error also ends the loop, and
            // the caller then sees a shorter answer.
            if (ec) break;
            out.append(buf, n);
        }
        return out;
    }

    server::Workers workers_{1};
    base::CancellationToken shutdown_;
    // A promise hands out its future once, so get_future() is left to TearDown.
    std::promise<void> stopped_;
    unsigned short port_ = 0;
};

TEST_F(Loopback, RequestsThroughTheHttp1Server) {
    // Both requests go out in one write, and the second starts right after the 11 bytes of "hello
    // world". Content-Length alone marks the boundary, so a body read too short or too long would
    // spoil the parsing of the GET.
    const std::string answer = exchange(
        "POST /submit HTTP/1.1\r\nHost: app.example.com\r\nContent-Length: 11\r\n\r\nhello world"
        "GET /other HTTP/1.1\r\nHost: nowhere.example.com\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find("backend says hi"), std::string::npos) << answer;
    EXPECT_NE(answer.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("<title>404 - Not found - ZelGate</title>"), std::string::npos);

    ASSERT_EQ(stage_->seen.size(), 1u);
    EXPECT_EQ(stage_->seen[0].body, "hello world");
    EXPECT_EQ(stage_->seen[0].client_ip, "127.0.0.1");
    // The client can have the whole answer before the log holds both entries, so this polls for up
    // to 200 × 10 ms = 2 s.
    for (int i = 0; i < 200 && logs_->recent_limit(10).size() < 2; ++i) std::this_thread::sleep_for(10ms);
    auto entries = logs_->recent_limit(10);
    ASSERT_EQ(entries.size(), 2u);
    // The newest entry comes first, so index 1 is the POST and index 0 the 404. The 15 response
    // bytes are the length of "backend says hi".
    EXPECT_EQ(entries[1]->status, 200);
    EXPECT_EQ(entries[1]->request_bytes, 11u);
    EXPECT_EQ(entries[1]->response_bytes, 15u);
    EXPECT_EQ(entries[1]->outcome, "complete");
    EXPECT_EQ(entries[0]->status, 404);
    EXPECT_EQ(metrics_->connections.load(), 1u);
    EXPECT_EQ(metrics_->http1_requests.load(), 2u);
}

// The framing of rendered pages on the wire: a 205 page has no length of its own and goes out
// with "content-length: 0" (so the client does not read until close); a HEAD answer keeps the
// page's length and sends no body.
TEST_F(Loopback, PageFramingOnTheWire) {
    // The 200 given to serve() applies when the page names no status of its own: /reset carries
    // 205 and keeps it, while /page carries none and goes out as 200.
    stage_->answer = [](proxy::Flow& flow) {
        const bool reset = flow.request.target == "/reset";
        const pages::Page page{reset ? pages::Kind::empty : pages::Kind::html,
                               reset ? std::optional<std::uint16_t>(205) : std::nullopt, "<p>page</p>"};
        return pages::serve(page, flow.request.method, 200);
    };
    stage_->read_body = false;
    const std::string answer = exchange(
        "GET /reset HTTP/1.1\r\nHost: app.example.com\r\n\r\n"
        "HEAD /page HTTP/1.1\r\nHost: app.example.com\r\n\r\n"
        "GET /page HTTP/1.1\r\nHost: app.example.com\r\nConnection: close\r\n\r\n");
    const auto first = answer.find("\r\n\r\n");
    ASSERT_NE(first, std::string::npos) << answer;
    // The closing blank line is kept in the slice, so the search for "\r\ncontent-length: 0\r\n"
    // also matches when that is the last header.
    const std::string reset = answer.substr(0, first + 4);
    EXPECT_TRUE(reset.starts_with("HTTP/1.1 205 ")) << reset;
    EXPECT_NE(reset.find("\r\ncontent-length: 0\r\n"), std::string::npos) << reset;
    // Searching again from one past the first match proves that the header is not sent twice.
    EXPECT_EQ(reset.find("content-length", reset.find("content-length") + 1), std::string::npos) << reset;

    const auto second = answer.find("\r\n\r\n", first + 4);
    ASSERT_NE(second, std::string::npos) << answer;
    // This slice starts directly after the 205 head, so stray body bytes after the 205 would make
    // the status line check below fail.
    const std::string head = answer.substr(first + 4, second + 4 - (first + 4));
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
    // 11 is the length of "<p>page</p>", the body that a GET for the same page would receive.
    EXPECT_NE(head.find("\r\ncontent-length: 11\r\n"), std::string::npos) << head;
    // Right after the HEAD answer's head comes the next answer, not a body.
    const std::string rest = answer.substr(second + 4);
    EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 ")) << rest;
    EXPECT_TRUE(rest.ends_with("\r\n\r\n<p>page</p>")) << rest;
}

}  // namespace
}  // namespace proxy_test
