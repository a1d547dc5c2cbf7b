// The exchange record and its metered bodies on their own: byte counts, idle timeouts, early
// drops, trailers and the one completion whoever lets go last.

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "http/body_pipe.h"
#include "proxy/body/exchange.h"
#include "proxy/body/metered.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using proxy::body::Direction;
using proxy::body::Exchange;
using proxy::body::MeteredBody;

// Takes the place of a balancer's lease on a backend and keeps what the exchange tells it, so a
// test can compare the lease's view with the exchange's own counters.
class RecordingLease final : public proxy::body::Lease {
public:
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    // Failure names in the order reported. Comparing the whole vector also catches a failure
    // reported twice.
    std::vector<std::string> failures;
    // Sums the amounts, so the tests do not depend on how the bytes were split over calls.
    void add_bytes_in(std::uint64_t n) override { in += n; }
    void add_bytes_out(std::uint64_t n) override { out += n; }
    // Keeps the name of the kind; the detail text and the duration are ignored.
    void error_detail(balance::Failure kind, std::string_view, proxy::body::Clock::duration) override {
        failures.emplace_back(balance::name(kind));
    }
    // Turns up as the backend of the log entry when the exchange completes.
    std::string backend_id() const override { return "b1"; }
};

// An exchange completes when its last shared owner lets go: it then writes its log entry, updates
// the metrics and returns its permit. A test therefore drops its own pointer and any metered body
// still holding one before it reads entries().
class Record : public ::testing::Test {
protected:
    // Does the bookkeeping that completion later undoes: it takes a permit and raises the active
    // count. OneCompletionWhoeverLetsGoLast relies on both returning to where they began.
    std::shared_ptr<Exchange> make_exchange(bool websocket = false) {
        proxy::body::ExchangeInit init;
        init.method = "GET";
        init.host = "app";
        init.path = "/";
        init.id = 9;
        init.services = services_;
        init.holds_permit = inflight_->try_acquire();
        // Marks the exchange as a WebSocket one. Without it, phases and errors set on the exchange
        // stay out of the log entry.
        if (websocket) init.websocket_bootstrap = "h1_upgrade";
        metrics_->active.fetch_add(1);
        return std::make_shared<Exchange>(std::move(init));
    }

    // Pulls every frame; returns the data and the error that ended the body, if any.
    std::pair<std::string, std::optional<base::Error>> drain(http::Body& body, std::size_t max_frames = 1000) {
        std::pair<std::string, std::optional<base::Error>> out;
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                for (std::size_t i = 0; i < max_frames; ++i) {
                    auto frame = co_await body.next();
                    if (!frame) {
                        out.second = frame.error();
                        co_return;
                    }
                    if (frame->is_end()) co_return;
                    // Trailers are neither end nor data, so they are passed over here; the
                    // trailers test reads its frames itself.
                    if (frame->is_data()) out.first.append(frame->data);
                }
            },
            asio::detached);
        // A context that ran out of work stays stopped, and run() would return at once. The
        // restart lets a test drain more than once.
        io_.restart();
        io_.run();
        return out;
    }

    // Copies of at most ten entries, newest first.
    std::vector<logging::LogEntry> entries() const {
        std::vector<logging::LogEntry> out;
        for (const auto& entry : logs_->recent_limit(10)) out.push_back(*entry);
        return out;
    }

    asio::io_context io_;
    std::shared_ptr<metrics::Metrics> metrics_ = std::make_shared<metrics::Metrics>();
    std::shared_ptr<logging::Logs> logs_ = std::make_shared<logging::Logs>(logging::Settings{});
    // With a limit of four, available() being four again means that no permit is still held.
    std::shared_ptr<proxy::InflightLimit> inflight_ = std::make_shared<proxy::InflightLimit>(4);
    // Reads the three members above, so it has to be declared after them.
    std::shared_ptr<const proxy::Services> services_ = [this] {
        auto s = std::make_shared<proxy::Services>();
        s->metrics = metrics_;
        s->logs = logs_;
        s->inflight = inflight_;
        return s;
    }();
};

TEST_F(Record, EmptyBodyLetsGoAtOnce) {
    auto exchange = make_exchange();
    http::Body body = MeteredBody::make(http::Body(), exchange, Direction::read, 10s);
    // The empty body took no share in the exchange, so the reset below completes it while the body
    // object is still alive.
    EXPECT_EQ(exchange.use_count(), 1);
    EXPECT_TRUE(body.is_end_stream());
    EXPECT_EQ(drain(body).first, "");
    exchange.reset();
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].outcome, "proxy_or_upstream_error") << "no status was stored: 500";
    EXPECT_EQ(entries()[0].status, 500);
    EXPECT_EQ(inflight_->available(), 4u);
}

TEST_F(Record, StalledUploadTimesOut) {
    auto exchange = make_exchange();
    auto lease = std::make_shared<RecordingLease>();
    exchange->lease.set(lease);
    auto pipe = http::make_body_pipe(io_.get_executor());
    http::Body body = MeteredBody::make(std::move(pipe.body), exchange, Direction::read, 50ms);
    // Sends three bytes and never finishes. The sender stays alive in the test, so the body looks
    // open but silent and the 50ms idle limit has to end it.
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { co_await pipe.sender.send("abc"); }, asio::detached);
    const auto [data, error] = drain(body);
    EXPECT_EQ(data, "abc");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), "body idle timeout");
    EXPECT_TRUE(error->is_io(base::IoKind::timed_out));
    // The direction chooses the name: a stalled read is read_timeout, while the send direction
    // further down gives send_timeout.
    EXPECT_EQ(lease->failures, std::vector<std::string>{"read_timeout"});
    // The same three bytes are counted in three places: on the lease, on the exchange and in the
    // process metrics.
    EXPECT_EQ(lease->in, 3u);
    EXPECT_EQ(exchange->request_bytes.load(), 3u);
    EXPECT_EQ(metrics_->bytes_in.load(), 3u);
    // With a good status stored, the outcome can only come from the body failure. An unset status
    // would count as 500.
    exchange->status.store(200);
    exchange.reset();
    // The metered body may hold the exchange as well, so it is dropped too before the entry is
    // read.
    body = http::Body();
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].outcome, "body_error");
    EXPECT_EQ(entries()[0].backend, "b1");
    EXPECT_EQ(metrics_->errors.load(), 1u);
}

TEST_F(Record, DroppedDownloadIsCancelled) {
    auto exchange = make_exchange();
    exchange->status.store(200);
    auto pipe = http::make_body_pipe(io_.get_executor());
    http::Body body = MeteredBody::make(std::move(pipe.body), exchange, Direction::send, 10s);
    // Leaves the body as the owner of the exchange, so dropping the body is what completes it.
    exchange.reset();
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            co_await pipe.sender.send(std::string(100, 'a'));
            co_await pipe.sender.send(std::string(50, 'b'));
            co_await pipe.sender.send(std::string(70, 'c'));  // never taken
        },
        asio::detached);
    // Stops after two frames, 100 + 50 = 150 bytes. The third frame of 70 is never pulled and so
    // must not be counted.
    EXPECT_EQ(drain(body, 2).first.size(), 150u);
    // Letting go before the end was seen is what makes this a cancellation, and the metrics count
    // it as an error despite the 200.
    body = http::Body();
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].outcome, "cancelled");
    EXPECT_EQ(entries()[0].response_bytes, 150u);
    EXPECT_EQ(metrics_->errors.load(), 1u);
    EXPECT_EQ(metrics_->bytes_out.load(), 150u);
}

TEST_F(Record, TrailersPassUncounted) {
    auto exchange = make_exchange();
    exchange->status.store(200);
    auto pipe = http::make_body_pipe(io_.get_executor());
    http::Body body = MeteredBody::make(std::move(pipe.body), exchange, Direction::send, 10s);
    exchange.reset();
    bool trailers_seen = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            co_await pipe.sender.send("0123456789");
            http::Headers trailers;
            // These bytes must stay out of response_bytes, which ends at the ten bytes of data.
            trailers.append("grpc-status", "0");
            co_await pipe.sender.finish(std::move(trailers));
        },
        asio::detached);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 10; ++i) {
                auto frame = co_await body.next();
                if (!frame || frame->is_end()) break;
                if (frame->is_trailers()) trailers_seen = frame->trailers.get("grpc-status") == "0";
            }
            // Dropped after the end frame, so the exchange completes inside run() and reads as
            // complete, not cancelled.
            body = http::Body();
        },
        asio::detached);
    io_.run();
    EXPECT_TRUE(trailers_seen);
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].response_bytes, 10u);
    EXPECT_EQ(entries()[0].outcome, "complete");
}

TEST_F(Record, AFrameAlreadyThereIsTakenWithoutWaitingAndCounted) {
    auto exchange = make_exchange();
    exchange->status.store(200);
    http::Body body = MeteredBody::make(http::Body::from_string("hello world"), exchange, Direction::send, 10s);
    auto first = body.poll();
    // Three layers are checked: a frame was ready at all, it was not an error, and it holds data.
    ASSERT_TRUE(first && *first && (*first)->is_data());
    EXPECT_EQ((*first)->data, "hello world");
    // The end is known as soon as the single frame is taken, before the end frame itself is
    // polled.
    EXPECT_TRUE(body.is_end_stream());
    auto second = body.poll();
    ASSERT_TRUE(second && *second && (*second)->is_end());

    // A source with nothing to give yet is waited for through next(), metered the same way.
    auto pipe = http::make_body_pipe(io_.get_executor());
    // A second body on the same exchange, so both add to one total: 11 bytes from the string and 3
    // from the pipe make 14.
    http::Body streamed = MeteredBody::make(std::move(pipe.body), exchange, Direction::send, 10s);
    exchange.reset();
    // An empty result means nothing is ready yet; it is neither an error nor the end, and the body
    // can still be read through next().
    EXPECT_FALSE(streamed.poll());
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            co_await pipe.sender.send("abc");
            co_await pipe.sender.finish();
        },
        asio::detached);
    EXPECT_EQ(drain(streamed).first, "abc");
    // Whichever of the two bodies still holds the exchange lets go here, and the entry appears
    // once.
    body = http::Body();
    streamed = http::Body();
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].response_bytes, 14u);
    EXPECT_EQ(entries()[0].outcome, "complete");
}

// A source that reports its frames to a watch, as a backend's response body does: it gives
// `frames`, then (with a `stall`) waits on a timer bound to the slot the watch hands out, then
// ends, or fails with `failure`. It notes when it is destroyed.
class ScriptedSource final : public http::ReportingSource {
public:
    // The flag is held by reference and written in the destructor, so the test's bool has to
    // outlive the source.
    ScriptedSource(std::vector<std::string> frames, std::chrono::milliseconds stall, std::optional<std::string> failure,
                   bool& released)
        : frames_(std::move(frames)), stall_(stall), failure_(std::move(failure)), released_(released) {}
    ~ScriptedSource() override { released_ = true; }

    // One step per call: the scripted frames in order, then the single stall, then the failure or
    // the end. Each result goes through counted(), so the watch sees the failures and the end as
    // well as the data.
    asio::awaitable<base::Result<http::Frame>> next() override {
        if (given_ < frames_.size()) co_return counted(http::Frame::make_data(frames_[given_++]));
        if (stall_ > 0ms && !stalled_) {
            // Set before the wait, so that a later call does not stall a second time.
            stalled_ = true;
            const asio::any_io_executor executor = co_await asio::this_coro::executor;
            // The slot comes from the watch, which is also given the coroutine's own cancellation
            // state. Both the idle limit and a cancelling caller can then end this wait.
            const asio::cancellation_slot slot = waiting(executor, co_await asio::this_coro::cancellation_state);
            asio::steady_timer timer(executor, stall_);
            // The tuple form returns the error code instead of throwing, so a cancelled wait goes
            // on to be reported as a failed frame.
            auto [ec] =
                co_await timer.async_wait(asio::bind_cancellation_slot(slot, asio::as_tuple(asio::use_awaitable)));
            if (ec) co_return counted(base::fail("wait ended: {}", ec.message()));
        }
        if (failure_) co_return counted(base::fail("{}", *failure_));
        co_return counted(http::Frame::make_end());
    }

private:
    // Touches the source after the watch saw the frame: a watch that let go of its source from
    // there would leave this call running in freed memory.
    base::Result<http::Frame> counted(base::Result<http::Frame> frame) {
        // Hands the frame to the watch and takes back what the caller is to receive.
        base::Result<http::Frame> given = reported(std::move(frame));
        reports_ += 1;
        return given;
    }

    std::vector<std::string> frames_;
    std::chrono::milliseconds stall_;
    std::optional<std::string> failure_;
    bool& released_;
    std::size_t given_ = 0;
    std::size_t reports_ = 0;
    bool stalled_ = false;
};

TEST_F(Record, ASourceThatReportsItsFramesIsMeteredAndTimedFromItsOwnCalls) {
    struct Case {
        const char* name;
        std::chrono::milliseconds stall;
        std::optional<std::string> failure;
        const char* error;  // nullptr: the body ends
        // A source that fails gives send_error and one that stalls too long gives send_timeout. A
        // clean end reports nothing to the lease.
        std::vector<std::string> lease_failures;
    };
    const std::vector<Case> cases = {
        {"ends", 0ms, std::nullopt, nullptr, {}},
        {"fails", 0ms, "backend went away", "backend went away", {"send_error"}},
        {"stalls past the idle timeout", 10s, std::nullopt, "body idle timeout", {"send_timeout"}},
        {"waits within the idle timeout", 20ms, std::nullopt, nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto exchange = make_exchange();
        exchange->status.store(200);
        auto lease = std::make_shared<RecordingLease>();
        exchange->lease.set(lease);
        bool released = false;
        // The 20ms stall gets a limit of two seconds, so a slow machine does not trip it. The
        // others get 50ms, which the 10s stall is sure to exceed.
        const std::chrono::milliseconds idle = c.stall == 20ms ? 2000ms : 50ms;
        http::Body body = MeteredBody::make(http::Body::from_source(std::make_unique<ScriptedSource>(
                                                std::vector<std::string>{"ab", "cde"}, c.stall, c.failure, released)),
                                            exchange, Direction::send, idle);
        const auto started = std::chrono::steady_clock::now();
        const auto [data, error] = drain(body);
        EXPECT_EQ(data, "abcde");
        if (c.error) {
            ASSERT_TRUE(error.has_value());
            // In the stalled case the source itself fails with "wait ended: ...", yet the reader
            // gets the idle timeout: the watch puts its own reason in place of the cancelled wait.
            EXPECT_EQ(error->message(), c.error);
            // The sweep cancelled the wait instead of letting the timer run out.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        } else {
            EXPECT_FALSE(error.has_value()) << error->message();
        }
        EXPECT_EQ(lease->out, 5u);
        EXPECT_EQ(lease->failures, c.lease_failures);
        EXPECT_EQ(exchange->response_bytes.load(), 5u);
        // True after a failure as well as after a normal end; a failed body gives nothing more.
        EXPECT_TRUE(body.is_end_stream());
        EXPECT_FALSE(released) << "the source is let go of after its last call, not during it";
        // This later poll answers with a plain end, even after a failure, and is the point where
        // the source is finally released.
        auto after = body.poll();
        ASSERT_TRUE(after && *after && (*after)->is_end());
        EXPECT_TRUE(released);
        EXPECT_FALSE(exchange->cancelled.load());
    }
    // Four cases of five bytes each, "ab" and "cde".
    EXPECT_EQ(metrics_->bytes_out.load(), 20u);
}

TEST_F(Record, TheCallersCancellationEndsTheWaitAndCountsAsAbandoned) {
    // A client that gives up (an HTTP/2 reset) cancels the relay's wait for the next frame: the
    // wait ends at once, and the answer counts as abandoned, not as a failure of either side.
    for (const bool reporting : {true, false}) {
        SCOPED_TRACE(reporting ? "a source that reports its frames" : "a source watched from outside");
        auto exchange = make_exchange();
        auto lease = std::make_shared<RecordingLease>();
        exchange->lease.set(lease);
        bool released = false;
        // Made in both rounds but used in the second alone. Its sender stays in scope and sends
        // nothing, so that body waits from the first call.
        auto pipe = http::make_body_pipe(io_.get_executor());
        http::Body inner = reporting ? http::Body::from_source(std::make_unique<ScriptedSource>(
                                           std::vector<std::string>{"x"}, 10s, std::nullopt, released))
                                     : std::move(pipe.body);
        // The idle limit is 10s, as long as the stall, so an end within 5s can come only from the
        // cancellation at 20ms.
        http::Body body = MeteredBody::make(std::move(inner), exchange, Direction::send, 10s);
        asio::cancellation_signal cancel;
        std::optional<base::Result<http::Frame>> last;
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                // The reporting source gives "x" first and waits on the second call, while the
                // pipe waits on the first. The loop covers both and stops at the error.
                for (int i = 0; i < 3; ++i) {
                    last.emplace(co_await body.next());
                    if (!*last || (*last)->is_end()) co_return;
                }
            },
            asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        asio::steady_timer soon(io_, 20ms);
        // Terminal is the kind of cancellation a spawned coroutine accepts by default; a weaker
        // kind would be filtered out.
        soon.async_wait([&](const boost::system::error_code&) { cancel.emit(asio::cancellation_type::terminal); });
        const auto started = std::chrono::steady_clock::now();
        io_.restart();
        io_.run();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        // A value here means next() returned an error to its caller instead of being unwound by an
        // exception.
        ASSERT_TRUE(last.has_value());
        ASSERT_FALSE(*last);
        EXPECT_FALSE(exchange->body_error.load());
        EXPECT_TRUE(lease->failures.empty());
        // Cancelling the wait marks no failure on either side; the abandoned state is checked once
        // the unfinished body has been dropped.
        body = http::Body();
        EXPECT_TRUE(exchange->cancelled.load());
    }
}

TEST_F(Record, OneCompletionWhoeverLetsGoLast) {
    for (int round = 0; round < 20; ++round) {
        auto exchange = make_exchange();
        exchange->status.store(204);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            // Each thread owns its own reference, so the last release falls to any of the four or
            // to the reset below, depending on timing.
            threads.emplace_back([held = exchange]() mutable {
                // Counted before the release, so whoever completes the exchange sees all four
                // additions, as the last check expects.
                held->response_bytes.fetch_add(1);
                held.reset();
            });
        }
        exchange.reset();
        // Joining ends the round with the exchange gone, so the next round starts with its permit
        // returned and its entry written.
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(entries().size(), 10u) << "the recent view asked for at most 10";
    EXPECT_EQ(logs_->recent_limit(100).size(), 20u);
    EXPECT_EQ(metrics_->completed.load(), 20u);
    EXPECT_EQ(metrics_->active.load(), 0u);
    // Index 1 is the slot where the 204 answers of this test are counted.
    EXPECT_EQ(metrics_->responses[1].load(), 20u);
    EXPECT_EQ(inflight_->available(), 4u);
    for (const auto& e : logs_->recent_limit(100)) EXPECT_EQ(e->response_bytes, 4u);
}

TEST_F(Record, WebSocketFieldsOnlyOnWebSocketExchanges) {
    auto plain = make_exchange();
    // An error is set on an exchange that was not started as a WebSocket one. It must neither
    // appear in the entry nor change the outcome.
    plain->websocket_error(proxy::websocket::Phase::tunnel_error, proxy::websocket::TunnelError::bridge_error);
    plain->status.store(200);
    plain.reset();
    auto ws = make_exchange(true);
    ws->websocket_phase(proxy::websocket::Phase::tunnel_closed);
    ws->status.store(200);
    ws.reset();
    auto e = logs_->recent_limit(10);
    ASSERT_EQ(e.size(), 2u);
    // The newest entry comes first, so index 1 is the plain exchange and index 0 the WebSocket
    // one.
    EXPECT_FALSE(e[1]->websocket_phase.has_value());
    EXPECT_FALSE(e[1]->websocket_error.has_value());
    EXPECT_EQ(e[1]->outcome, "complete");
    EXPECT_EQ(e[0]->websocket_phase, "tunnel_closed");
    EXPECT_EQ(e[0]->outcome, "websocket_closed");
}

// Only a tunnel that closed normally (or a 101) reads as closed; every other phase, the failed
// ones included, leaves the status and the failure flags to decide.
TEST(Outcome, Table) {
    using proxy::websocket::Phase;
    struct Case {
        std::uint16_t status;
        bool body_error;
        bool cancelled;
        Phase phase;
        std::string_view outcome;
    };
    // The rows fix an order of precedence: a body error wins over a cancellation, that over a 5xx
    // status, and that over a closed tunnel. So 503 with cancelled reads as cancelled, and 502
    // with a closed tunnel as an error. A 400 still counts as complete.
    for (const Case c : {
             Case{200, false, false, Phase::none, "complete"},
             Case{101, false, false, Phase::none, "websocket_closed"},
             Case{200, false, false, Phase::tunnel_closed, "websocket_closed"},
             Case{200, false, false, Phase::tunnel_started, "complete"},
             Case{200, false, false, Phase::tunnel_ready, "complete"},
             Case{200, false, false, Phase::tunnel_error, "complete"},
             Case{400, false, false, Phase::upstream_rejected, "complete"},
             Case{200, true, false, Phase::tunnel_closed, "body_error"},
             Case{101, true, false, Phase::none, "body_error"},
             Case{200, true, true, Phase::none, "body_error"},
             Case{200, false, true, Phase::tunnel_closed, "cancelled"},
             Case{503, false, false, Phase::none, "proxy_or_upstream_error"},
             Case{502, false, false, Phase::tunnel_closed, "proxy_or_upstream_error"},
             Case{503, false, true, Phase::none, "cancelled"},
         }) {
        EXPECT_EQ(proxy::body::outcome(c.status, c.body_error, c.cancelled, c.phase), c.outcome)
            << c.status << " " << proxy::websocket::name(c.phase);
    }
}

}  // namespace
