// The cost of the request pipeline: a GET through the service entry (observation layer, fact
// steps, forwarding context, exchange record, decoration, metered bodies, log entry) to a
// backend stage answering 128 bytes, against the same stage called directly. Both run the same
// way (requests awaited one after another by one task on a thread's own io_context, the response
// body pulled frame by frame as a connection would), so the difference is what the pipeline adds.
// Allocations are counted through a replaced global operator new ("allocs" per request).
//
// BM_PipelineWithChallenges runs BM_Pipeline's requests through a router whose outermost layer
// is the HTTP-01 challenge responder (goal: at least 0.99 of BM_Pipeline).
//
// Goals: at most 1.5 us added per request; allocations only for the exchange, the two metered
// bodies and the log entry; per-thread throughput at 8 threads at least 0.8 of one thread. (With
// threads, the reported time is one thread's time per iteration divided by the thread count: the
// per-thread ratio is t(1 thread) / (8 x t(8 threads)). On a machine whose CPUs run at different
// speeds, `thread-scaling` beside this file compares with one thread on each of those CPUs.)
// BM_Metered* compare 1 GiB through a MeteredBody with the bare body (goal: at least 0.95); both
// are relayed as a connection relays a body: every byte copied in once and out once.

#include <benchmark/benchmark.h>

#include "allocation_count.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "acme/challenge.h"
#include "acme/manager.h"
#include "base/blocking_pool.h"
#include "base/worker.h"
#include "config/compile.h"
#include "config/validation_services.h"
#include "model/config/host_names.h"
#include "logging/logs.h"
#include "metrics/metrics.h"
#include "proxy/body/metered.h"
#include "proxy/flow.h"
#include "proxy/router.h"
#include "runtime/snapshot_cell.h"
#include "server/extensions.h"

namespace {

namespace asio = boost::asio;

const std::string kPayload(128, 'x');

class Stage final : public proxy::BackendStage {
public:
    asio::awaitable<http::Response> exchange(proxy::Flow&) override { co_return answer(); }
    static http::Response answer() {
        http::Response r;
        r.headers.append(http::Token::content_type, "text/plain");
        r.body = http::Body::from_static(kPayload);
        return r;
    }
};

// The application's published snapshot, read as the application reads it (each thread keeps a
// handle of its own).
class Published final : public proxy::SnapshotSource {
public:
    explicit Published(std::shared_ptr<const config::Snapshot> s) : cell_(std::move(s)) {}
    std::shared_ptr<const config::Snapshot> load() const override { return cell_.load(); }

private:
    runtime::SnapshotCell cell_;
};

std::shared_ptr<const config::Snapshot> snapshot() {
    static const std::shared_ptr<const config::Snapshot> value = [] {
        const config::ValidationPolicy policy{.certificate_dir = std::filesystem::path("/certs"),
                                              .proxy_listen = *net::parse_socket_address("127.0.0.1:8080"),
                                              .admin_listen = *net::parse_socket_address("127.0.0.1:9090"),
                                              .tls_listen = std::nullopt};
        auto document = config::Config::deserialize(
            R"({"listeners":{"endpoints":[{"id":"http","binding":{"address":"127.0.0.1:8080"}}]},)"
            R"("vhosts":[{"id":"app","frontend":{"hosts":["app.example.com"],"listener_ids":["http"]},)"
            R"("backends":[{"id":"b1","url":"http://127.0.0.1:9000","allow_private":true}]}]})");
        if (!document) std::abort();
        static const config::ValidationOnlyServices validation;
        static const metrics::Builder counters;
        config::CompileServices services = validation.services();
        services.metrics = &counters;
        auto compiled = config::compile_with_active(std::move(*document), 1, policy,
                                                    {.http = policy.proxy_listen, .https = {}}, nullptr, {}, services);
        if (!compiled) std::abort();
        return *compiled;
    }();
    return value;
}

server::Router make_router(bool challenges) {
    proxy::Services services;
    services.snapshots = std::make_shared<Published>(snapshot());
    services.metrics = std::make_shared<metrics::Metrics>();
    services.logs = std::make_shared<logging::Logs>(logging::Settings{});
    services.inflight = std::make_shared<proxy::InflightLimit>(1 << 20);
    services.listener_bindings = std::make_shared<const http3::ListenerTable>();
    services.backend = std::make_shared<Stage>();
    if (challenges) {
        // The HTTP-01 responder as serve installs it, with no job running.
        static base::BlockingPool pool(1);
        services.challenges = std::make_shared<const acme::Challenge>(std::make_shared<acme::Manager>(),
                                                                      std::filesystem::path("/certs"), pool);
    }
    return proxy::router(std::move(services));
}

const server::Router& shared_router(bool challenges = false) {
    static const server::Router plain = make_router(false);
    static const server::Router responder = make_router(true);
    return challenges ? responder : plain;
}

// The request a connection would hand over, reused from request to request.
void prepare(http::Request& r) {
    r.headers.clear();
    r.extensions.clear();
    r.method = http::MethodKind::get;
    r.target.assign("/index.html");
    r.version = http::kHttp11;
    r.headers.append(http::Token::host, "app.example.com");
    r.headers.append(http::Token::user_agent, "bench");
    r.headers.append(http::Token::accept, "*/*");
    r.extensions.insert_new(server::PeerAddr{*net::parse_socket_address("192.0.2.50:40000")});
    r.extensions.insert_new(server::LocalAddr{*net::parse_socket_address("127.0.0.1:8080")});
    r.extensions.insert_new(server::Transport{});
}

// Reads a body as the HTTP/1.1 writer does: a frame already there is taken without a wait.
asio::awaitable<void> drain(http::Body body, std::uint64_t& bytes) {
    for (;;) {
        std::optional<base::Result<http::Frame>> polled = body.poll();
        if (!polled) polled.emplace(co_await body.next());
        base::Result<http::Frame>& frame = *polled;
        if (!frame || frame->is_end()) break;
        if (frame->is_data()) bytes += frame->data.size();
    }
}

asio::awaitable<void> through_router(server::Handler& router, http::Request& r, std::uint64_t& bytes) {
    http::Response response = co_await router.handle(r);
    r.body = http::Body();
    co_await drain(std::move(response.body), bytes);
}

asio::awaitable<void> direct(http::Request&, std::uint64_t& bytes) { co_await drain(Stage::answer().body, bytes); }

// Serves the benchmark's requests one after another from one task inside the context's run, as
// a connection's task does: the thread's frame recycling stays warm, as it does in a running
// server. (A run() per request would start every request with that cache emptied.)
template <typename Serve>
void serve_requests(benchmark::State& state, Serve serve) {
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (auto _ : state) co_await serve();
        },
        asio::detached);
    io.run();
}

// With several threads, each runs on a CPU of its own (the n-th CPU the process may use) while
// the benchmark runs, so no two share a core and none migrates: the threads then differ from one
// thread only by what they share.
class PinnedThread {
public:
    explicit PinnedThread(const benchmark::State& state) {
        static const std::optional<cpu_set_t> process = [] {
            cpu_set_t set;
            return sched_getaffinity(0, sizeof set, &set) == 0 ? std::optional(set) : std::nullopt;
        }();
        if (state.threads() == 1 || !process || CPU_COUNT(&*process) < state.threads()) return;
        int seen = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &*process) || seen++ != state.thread_index()) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            if (pthread_getaffinity_np(pthread_self(), sizeof before_, &before_) == 0 &&
                pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0)
                pinned_ = true;
            return;
        }
    }
    ~PinnedThread() {
        if (pinned_) (void)pthread_setaffinity_np(pthread_self(), sizeof before_, &before_);
    }
    PinnedThread(const PinnedThread&) = delete;
    PinnedThread& operator=(const PinnedThread&) = delete;

private:
    cpu_set_t before_{};
    bool pinned_ = false;
};

void BM_Direct(benchmark::State& state) {
    const PinnedThread pinned(state);
    http::Request r;
    std::uint64_t bytes = 0;
    const auto before = bench::allocation_count();
    serve_requests(state, [&] {
        prepare(r);
        return direct(r, bytes);
    });
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(bench::allocation_count() - before) /
                                                  static_cast<double>(state.iterations()) / state.threads());
    benchmark::DoNotOptimize(bytes);
}

void pipeline(benchmark::State& state, bool challenges) {
    const PinnedThread pinned(state);
    // Each benchmark thread is a worker of its own, as serve's threads are.
    base::set_current_worker(static_cast<std::size_t>(state.thread_index()));
    http::Request r;
    std::uint64_t bytes = 0;
    server::Handler& router = *shared_router(challenges);
    const auto before = bench::allocation_count();
    serve_requests(state, [&] {
        prepare(r);
        return through_router(router, r, bytes);
    });
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(bench::allocation_count() - before) /
                                                  static_cast<double>(state.iterations()) / state.threads());
    if (bytes != state.iterations() * kPayload.size()) state.SkipWithError("short response");
    base::set_current_worker(std::nullopt);
}

void BM_Pipeline(benchmark::State& state) { pipeline(state, false); }

// The same requests (outside the challenge prefix) through the router with the HTTP-01 responder
// as its outermost layer. Goal: at least 0.99 of BM_Pipeline's requests per second.
void BM_PipelineWithChallenges(benchmark::State& state) { pipeline(state, true); }

// The forwarding context alone, the largest part of what the pipeline allocates per request.
void BM_ForwardingContext(benchmark::State& state) {
    const auto s = snapshot();
    http::Request r;
    prepare(r);
    const auto peer = *net::parse_socket_address("192.0.2.50:40000");
    const auto local = *net::parse_socket_address("127.0.0.1:8080");
    const auto before = bench::allocation_count();
    for (auto _ : state) {
        auto context =
            s->forwarding.context(r.headers, peer, local, false, "app.example.com", r.target, &config::request_host);
        benchmark::DoNotOptimize(context);
    }
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(bench::allocation_count() - before) /
                                                  static_cast<double>(state.iterations()));
}

BENCHMARK(BM_ForwardingContext);
BENCHMARK(BM_Direct)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Pipeline)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PipelineWithChallenges)->Threads(1)->UseRealTime();

// A body of `total` bytes in 64 KiB frames, each read into the body's own buffer as a backend
// connection reads into its buffer (a copy out of the kernel). Like a backend's response body it
// reports its frames to a watch: each read is announced first (a real read would be bound to the
// slot it gets; this one never waits) and each frame handed over.
class Chunks final : public http::ReportingSource {
public:
    explicit Chunks(std::uint64_t total) : left_(total), buffer_(kFrame, '\0') {}
    asio::awaitable<base::Result<http::Frame>> next() override {
        if (left_ == 0) co_return reported(http::Frame::make_end());
        if (watch() != nullptr) {
            const asio::any_io_executor executor = co_await asio::this_coro::executor;
            (void)waiting(executor, co_await asio::this_coro::cancellation_state);
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kFrame));
        left_ -= n;
        std::memcpy(buffer_.data(), arrived().data(), n);
        co_return reported(http::Frame::make_data(std::string_view(buffer_).substr(0, n)));
    }
    bool is_end_stream() const override { return left_ == 0; }

private:
    static constexpr std::size_t kFrame = 64 * 1024;
    // What the kernel holds for the connection.
    static const std::string& arrived() {
        static const std::string value(kFrame, 'b');
        return value;
    }
    std::uint64_t left_;
    std::string buffer_;
};

constexpr std::uint64_t kGiB = 1ull << 30;

// Passes a body on as a connection does: every data frame is copied out, as a socket write copies
// it into the kernel. Relaying moves each byte at least once; a drain that only looked at the
// frames would leave the bare body costing nothing but its hand-over of views into one buffer.
asio::awaitable<void> relay(http::Body body, std::string& sink, std::uint64_t& bytes) {
    for (;;) {
        std::optional<base::Result<http::Frame>> polled = body.poll();
        if (!polled) polled.emplace(co_await body.next());
        base::Result<http::Frame>& frame = *polled;
        if (!frame || frame->is_end()) break;
        if (!frame->is_data()) continue;
        std::memcpy(sink.data(), frame->data.data(), std::min(frame->data.size(), sink.size()));
        benchmark::ClobberMemory();
        bytes += frame->data.size();
    }
}

// Relays `body` on `io` and returns once it is relayed (a deadline sweep's last tick may still be
// pending then; it does not count).
void drain_on(asio::io_context& io, http::Body body, std::uint64_t& bytes) {
    static std::string sink(64 * 1024, '\0');
    bool done = false;
    asio::co_spawn(io, relay(std::move(body), sink, bytes), [&](std::exception_ptr) { done = true; });
    io.restart();
    while (!done) io.run_one();
}

void BM_BareBody(benchmark::State& state) {
    asio::io_context io;
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        drain_on(io, http::Body::from_source(std::make_unique<Chunks>(kGiB)), bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_MeteredBody(benchmark::State& state) {
    asio::io_context io;
    std::uint64_t bytes = 0;
    auto services = std::make_shared<proxy::Services>();
    services->metrics = std::make_shared<metrics::Metrics>();
    for (auto _ : state) {
        proxy::body::ExchangeInit init;
        init.services = services;
        auto exchange = std::make_shared<proxy::body::Exchange>(std::move(init));
        http::Body body =
            proxy::body::MeteredBody::make(http::Body::from_source(std::make_unique<Chunks>(kGiB)), std::move(exchange),
                                           proxy::body::Direction::send, std::chrono::seconds(60));
        drain_on(io, std::move(body), bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_BareBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeteredBody)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
