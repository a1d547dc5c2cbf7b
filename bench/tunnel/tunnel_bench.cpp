// Bytes through an HTTP/1.1 WebSocket tunnel (two metered upgraded connections copied both ways
// by proxy::websocket::tunnel) against a plain relay of the same loopback topology with the same
// two 8 KiB buffers, in the same process on one thread. Each iteration pushes 16 MiB each way:
// a client peer and a backend peer write and read at once, the middle relays.
//
// Reported: bytes per second (both directions together), "allocs_per_read" (heap allocations
// during the iteration divided by the reads the middle made).
//
// Goals: the tunnel at least 0.8 of the relay's throughput; no allocation per read.

#include <benchmark/benchmark.h>

#include "allocation_count.h"

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "metrics/metrics.h"
#include "proxy/services.h"
#include "proxy/websocket/tunnel.h"
#include "server/tcp_upgraded_io.h"

namespace {

namespace asio = boost::asio;
namespace ws = proxy::websocket;
using tcp = asio::ip::tcp;

// Equals 1024 writes of kChunk, so pump sends full chunks and no short tail.
constexpr std::size_t kPerDirection = std::size_t{16} << 20;
constexpr std::size_t kChunk = 16 * 1024;

// Raised by CountingIo and relay_direction, so it covers the middle's reads and not those of
// drain. A plain integer is enough because one thread runs every coroutine. It is not reset
// between benchmarks, so run_iterations works with differences.
std::uint64_t g_reads = 0;

// A connected loopback pair.
std::pair<tcp::socket, tcp::socket> connected(asio::io_context& io) {
    // Port 0 lets the system choose a free port. The blocking connect returns before accept is
    // called because the kernel finishes the handshake into the listen queue, so one thread can do
    // both ends.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket a(io);
    a.connect(acceptor.local_endpoint());
    tcp::socket b = acceptor.accept();
    a.set_option(tcp::no_delay(true));
    b.set_option(tcp::no_delay(true));
    return {std::move(a), std::move(b)};
}

// Counts the middle's reads without adding a coroutine frame.
class CountingIo final : public http::UpgradedIo {
public:
    explicit CountingIo(std::unique_ptr<http::UpgradedIo> inner) : inner_(std::move(inner)) {}
    asio::any_io_executor get_executor() override { return inner_->get_executor(); }
    asio::awaitable<base::Result<std::size_t>> read_some(std::span<char> buffer) override {
        // Counted when the read is requested, whatever its outcome. The inner awaitable is handed
        // back as it is; a co_await here would turn this into a coroutine whose frame could show
        // up in allocs_per_read.
        ++g_reads;
        return inner_->read_some(buffer);
    }
    asio::awaitable<base::Status> write_all(std::string_view bytes) override { return inner_->write_all(bytes); }
    asio::awaitable<base::Status> shutdown_send() override { return inner_->shutdown_send(); }
    void close() noexcept override { inner_->close(); }

private:
    std::unique_ptr<http::UpgradedIo> inner_;
};

// The peers at both ends: each writes its share and reads the other's, per iteration.
struct Peers {
    tcp::socket client;
    tcp::socket backend;
    // Both totals run on across iterations and are not cleared; run_iterations compares them with
    // a target that grows each round.
    std::size_t received_by_client = 0;
    std::size_t received_by_backend = 0;
};

// Sends `bytes` in chunks and ends early on a write error. The socket is held by reference, so it
// must outlive the coroutine. Both directions read the same static block, which is filled once, on
// the first call.
asio::awaitable<void> pump(tcp::socket& socket, std::size_t bytes) {
    static const std::vector<char> data(kChunk, 'w');
    while (bytes > 0) {
        const std::size_t n = std::min(bytes, kChunk);
        auto [ec, written] =
            co_await asio::async_write(socket, asio::buffer(data.data(), n), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        bytes -= n;
    }
}

// Started once per benchmark and left running through all its iterations, until a read fails or
// the other end closes. `received` refers into Peers, which therefore has to stay alive until this
// coroutine has ended.
asio::awaitable<void> drain(tcp::socket& socket, std::size_t& received) {
    std::vector<char> buffer(kChunk);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        received += n;
        if (ec) co_return;
    }
}

// The baseline: the same copy with plain sockets and two 8 KiB buffers.
asio::awaitable<void> relay_direction(tcp::socket& from, tcp::socket& to, std::span<char> buffer) {
    // The next read waits until the whole write is done, so one buffer per direction is enough:
    // its bytes are not overwritten while they are still being sent.
    for (;;) {
        // Counted before the read starts, as CountingIo does, to keep the per-read figures of both
        // benchmarks comparable.
        ++g_reads;
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                     asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) co_return;
        auto [wec, w] =
            co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
    }
}

// Expects the middle and both drains to be spawned on `io` already; only the pumps are started
// afresh per iteration. Reaching the byte totals marks the end of a round: in round 3 each peer
// must have received 48 MiB since the start.
void run_iterations(benchmark::State& state, asio::io_context& io, Peers& peers) {
    std::size_t round = 0;
    std::uint64_t reads = 0;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
        ++round;
        const std::uint64_t reads_before = g_reads;
        const std::uint64_t allocs_before = bench::allocation_count();
        asio::co_spawn(io, pump(peers.client, kPerDirection), asio::detached);
        asio::co_spawn(io, pump(peers.backend, kPerDirection), asio::detached);
        while (peers.received_by_backend < round * kPerDirection || peers.received_by_client < round * kPerDirection) {
            // Handles one event at a time so that the totals are checked after each. The pending
            // reads of the middle and the drains keep the context supplied with work between
            // rounds.
            io.run_one();
        }
        // Takes in everything allocated during the round, the peers and the spawning of the two
        // pumps included. A small fraction is thus not an allocation per read: 8 allocations over
        // 4096 reads give about 0.002.
        allocations += bench::allocation_count() - allocs_before;
        reads += g_reads - reads_before;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kPerDirection));
    state.counters["allocs_per_read"] = reads ? static_cast<double>(allocations) / static_cast<double>(reads) : 0.0;
    // Shows how full the reads were. Smaller reads mean more of them for the same 32 MiB, which
    // also lowers allocs_per_read, so read the two together.
    state.counters["bytes_per_read"] =
        reads ? static_cast<double>(state.iterations() * 2 * kPerDirection) / static_cast<double>(reads) : 0.0;
}

void BM_PlainRelay(benchmark::State& state) {
    asio::io_context io;
    auto [client, client_side] = connected(io);
    auto [backend_side, backend] = connected(io);
    Peers peers{std::move(client), std::move(backend)};
    // One block split in half, a half per direction, so the two relays do not touch each other's
    // bytes. It must outlive both coroutines, which hold only spans into it.
    std::vector<char> buffers(2 * ws::kTunnelBufferBytes);
    asio::co_spawn(io, relay_direction(client_side, backend_side, std::span(buffers.data(), ws::kTunnelBufferBytes)),
                   asio::detached);
    asio::co_spawn(io,
                   relay_direction(backend_side, client_side,
                                   std::span(buffers.data() + ws::kTunnelBufferBytes, ws::kTunnelBufferBytes)),
                   asio::detached);
    asio::co_spawn(io, drain(peers.client, peers.received_by_client), asio::detached);
    asio::co_spawn(io, drain(peers.backend, peers.received_by_backend), asio::detached);
    run_iterations(state, io, peers);
    // Closing the sockets makes the pending reads finish with an error, which ends the relays and
    // drains. The run below lets them return while the buffers and Peers they refer to still
    // exist; it stops early once no work is left.
    client_side.close();
    backend_side.close();
    peers.client.close();
    peers.backend.close();
    io.run_for(std::chrono::milliseconds(100));
}

void BM_Tunnel(benchmark::State& state) {
    asio::io_context io;
    auto [client, client_side] = connected(io);
    auto [backend_side, backend] = connected(io);
    Peers peers{std::move(client), std::move(backend)};

    auto services = std::make_shared<proxy::Services>();
    services->metrics = std::make_shared<metrics::Metrics>();
    auto registry = std::make_shared<ws::TunnelRegistry>();
    proxy::body::ExchangeInit init;
    init.services = services;
    init.websocket_bootstrap = "h1_upgrade";
    init.client_ip = "127.0.0.1";
    init.id = 1;
    services->metrics->active.fetch_add(1);
    auto exchange = std::make_shared<proxy::body::Exchange>(std::move(init));
    base::CancellationToken token;
    auto session = registry->register_inner(exchange, "http://127.0.0.1:1", "h1-upgrade", true, std::nullopt, token);
    const auto started = ws::Clock::now();
    // Shared by both MeteredIo objects and the tunnel, which also get the same `started`.
    auto clock = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The counter sits beneath MeteredIo and directly above the socket wrapper, so it sees the
    // reads that reach the connection.
    auto wrap = [](tcp::socket s) {
        return std::make_unique<CountingIo>(
            std::make_unique<server::TcpUpgradedIo>(std::move(s), std::string(), nullptr));
    };
    ws::MeteredIo client_io(started, wrap(std::move(client_side)), exchange, session, clock, true);
    ws::MeteredIo backend_io(started, wrap(std::move(backend_side)), exchange, session, clock, false);
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Everything captured here is a local of the benchmark, held by reference; `ended`
            // tells the teardown when the tunnel has let go of them.
            co_await ws::tunnel(client_io, backend_io, session->cancel, clock, started, std::chrono::seconds(300));
            ended = true;
        },
        asio::detached);
    asio::co_spawn(io, drain(peers.client, peers.received_by_client), asio::detached);
    asio::co_spawn(io, drain(peers.backend, peers.received_by_backend), asio::detached);
    run_iterations(state, io, peers);
    session->cancel.cancel();
    // Cancelling only requests the end, so the context is driven until the tunnel has returned.
    // The loop is bounded: at most 1000 turns of up to 10 ms, about 10 seconds. The peers are
    // closed afterwards, which ends their drains.
    for (int i = 0; i < 1000 && !ended; ++i) io.run_one_for(std::chrono::milliseconds(10));
    peers.client.close();
    peers.backend.close();
    io.run_for(std::chrono::milliseconds(100));
}

}  // namespace

// Wall-clock time includes the waits inside run_one, which CPU time would miss. Both benchmarks
// use the same settings so that their throughputs can be divided.
BENCHMARK(BM_PlainRelay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Tunnel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

BENCHMARK_MAIN();
