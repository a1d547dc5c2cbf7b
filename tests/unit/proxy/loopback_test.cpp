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
#include "server/listener.h"
#include "server/serve.h"
#include "server/workers.h"

namespace proxy_test {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

class Loopback : public Pipeline {
protected:
    void SetUp() override {
        auto listener = server::Listener::bind(workers_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        ASSERT_TRUE(listener) << listener.error().joined();
        port_ = listener->local_endpoint().port();
        const std::string listeners = R"("listeners":{"endpoints":[{"id":"http","binding":{"address":"127.0.0.1:)" +
                                      std::to_string(port_) + R"("}}]})";
        load("{" + listeners + R"(,"vhosts":[)" + vhost_json("app", {"app.example.com"}, {"http"}) + "]}");
        stage_->read_body = true;
        asio::co_spawn(workers_.executor(0),
                       server::serve_frontend(std::move(*listener), 2s, router_, shutdown_, base::Semaphore::create(8),
                                              metrics_),
                       [this](std::exception_ptr, base::Status) { stopped_.set_value(); });
        workers_.start();
    }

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
        for (int i = 0; i < 1000; ++i) {
            const auto n = s.read_some(asio::buffer(buf), ec);
            if (ec) break;
            out.append(buf, n);
        }
        return out;
    }

    server::Workers workers_{1};
    base::CancellationToken shutdown_;
    std::promise<void> stopped_;
    unsigned short port_ = 0;
};

TEST_F(Loopback, RequestsThroughTheHttp1Server) {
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
    for (int i = 0; i < 200 && logs_->recent_limit(10).size() < 2; ++i) std::this_thread::sleep_for(10ms);
    auto entries = logs_->recent_limit(10);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1]->status, 200);
    EXPECT_EQ(entries[1]->request_bytes, 11u);
    EXPECT_EQ(entries[1]->response_bytes, 15u);
    EXPECT_EQ(entries[1]->outcome, "complete");
    EXPECT_EQ(entries[0]->status, 404);
    EXPECT_EQ(metrics_->connections.load(), 1u);
    EXPECT_EQ(metrics_->http1_requests.load(), 2u);
}

}  // namespace
}  // namespace proxy_test
