// The lookups every request makes on a compiled snapshot, on the largest document the limits
// allow: 64 vhosts of 16 host patterns each (half exact names, half wildcards), and the 256
// locations a document may hold on four of them, 64 each, a quarter of them regular
// expressions. Each benchmark also counts the heap allocations its lookup makes (goal: none)
// through a replaced global operator new. The compilation of the document is timed too.
//
// Compilation uses the validation-only services, so no upstream client, pool or TLS
// configuration is built: the time is that of the configuration model itself.

#include <benchmark/benchmark.h>

#include "allocation_count.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "config/compile.h"
#include "config/validation_services.h"

namespace {

// The probe hosts and paths further down are literals worked out from these counts: s4.t3.io needs
// more than three routed vhosts, and /svc/63/t3 needs all 64 locations. Change a count and the
// probes must follow.
constexpr int kVhosts = 64;
constexpr int kHostsPerVhost = 16;
constexpr int kRoutedVhosts = 4;
constexpr int kLocationsPerVhost = 64;

// Both numbers go into the name, so no two patterns in the document are equal: host_name(3, 4)
// gives s4.t3.io and host_name(3, 5) gives *.z5.t3.io.
std::string host_name(int vhost, int index) {
    // Even indexes: exact names; odd: wildcards over a deeper domain.
    std::string out = index % 2 == 0 ? "s" : "*.z";
    out += std::to_string(index);
    out += ".t";
    out += std::to_string(vhost);
    out += ".io";
    return out;
}

// Returns one JSON object. The remainder of index by four picks the match kind, so indexes 60 to
// 63 are the last of each kind in a vhost; the Select benchmarks that expect a match aim at those.
std::string location(int vhost, int index) {
    const std::string n = std::to_string(index);
    std::string out = "{\"id\":\"l" + n + "\",\"path_prefix\":\"";
    switch (index % 4) {
        case 0: out += "/api/v" + n + "\""; break;
        case 1: out += "/static/" + n + "/a\",\"match_type\":\"exact\""; break;
        case 2:
            // The pattern is anchored at both ends and has one capture group, which $1 in the
            // rewrite value refers to. Index 62 accepts /items/62/12345 but not /items/62/abc.
            out += "^/items/" + n +
                   "/([0-9]+)$\",\"match_type\":\"regex\",\"rewrite\":{\"mode\":\"regex\",\"value\":\"/i/$1\"}";
            break;
        default:
            // Here alone the vhost number enters the path, so this kind differs between vhosts:
            // index 63 of vhost 3 gives /svc/63/t3.
            out += "/svc/" + n + "/t" + std::to_string(vhost) +
                   "\",\"match_type\":\"prefix_priority\",\"rewrite\":{\"mode\":\"strip_prefix\"}";
            break;
    }
    out += "}";
    return out;
}

// Joins the text by hand without escaping, which holds as long as the generated names, paths and
// patterns contain no quote or backslash. Lists are separated by writing the comma before each
// element except the first.
std::string maximal_document() {
    std::string vhosts;
    for (int v = 0; v < kVhosts; ++v) {
        std::string hosts;
        for (int h = 0; h < kHostsPerVhost; ++h) {
            if (h) hosts += ",";
            hosts += "\"";
            hosts += host_name(v, h);
            hosts += "\"";
        }
        std::string routes;
        if (v < kRoutedVhosts) {
            for (int l = 0; l < kLocationsPerVhost; ++l) {
                if (l) routes += ",";
                routes += location(v, l);
            }
        }
        if (v) vhosts += ",";
        // Every vhost names both listeners, so its hosts can be looked up on the plain and on the
        // TLS side. The ids must equal those of the endpoints written below.
        vhosts += "{\"id\":\"v" + std::to_string(v) + "\",\"frontend\":{\"hosts\":[" + hosts +
                  "],\"listener_ids\":[\"http\",\"https\"]},\"backends\":[{\"id\":\"a\",\"url\":\"http://b" +
                  std::to_string(v) + ".lan:8080\"}],\"routes\":[" + routes + "]}";
    }
    std::string policies;
    // Vhosts 0, 4, 8 and so on up to 60 get a policy, 16 in all, each for the exact name of index
    // 0 only, such as s0.t4.io. BM_HostAllowed asks for one of these names, BM_HostAllowedNoPolicy
    // for a name outside them.
    for (int v = 0; v < kVhosts; v += 4) {
        if (v) policies += ",";
        policies += "{\"hosts\":[\"" + host_name(v, 0) +
                    "\"],\"acl\":{\"default\":\"deny\",\"rules\":"
                    "[{\"network\":\"10.0.0.0/8\",\"action\":\"allow\"}]}}";
    }
    return "{\"listeners\":{\"endpoints\":["
           "{\"id\":\"http\",\"binding\":{\"address\":\"0.0.0.0:8080\"}},"
           "{\"id\":\"https\",\"binding\":{\"address\":\"0.0.0.0:8443\",\"tls\":true}}]},"
           "\"vhosts\":[" +
           vhosts + "],\"host_policies\":[" + policies + "]}";
}

const config::ValidationPolicy& policy() {
    static const config::ValidationPolicy value{
        .certificate_dir = std::filesystem::path("/certs"),
        .proxy_listen = *net::parse_socket_address("127.0.0.1:8080"),
        .admin_listen = *net::parse_socket_address("127.0.0.1:9090"),
        .tls_listen = std::nullopt,
    };
    return value;
}

// Works on a clone, so the shared document stays unchanged and each call compiles the same input.
// The clone is part of what BM_Compile times.
base::Result<std::shared_ptr<const config::Snapshot>> compile_document(const config::Config& document) {
    static const config::ValidationOnlyServices services;
    return config::compile_with_active(document.clone(), 1, policy(), {.http = policy().proxy_listen, .https = {}},
                                       nullptr, {}, services.services());
}

const config::Config& document() {
    static const config::Config value = [] {
        auto read = config::Config::deserialize(maximal_document());
        if (!read) {
            std::fprintf(stderr, "document: %s\n", read.error().text().c_str());
            std::exit(1);
        }
        return std::move(*read);
    }();
    return value;
}

const config::Snapshot& snapshot() {
    // Holding the pointer in a static keeps the snapshot alive until exit, so the returned
    // reference, and the route pointers the rewrite benchmarks take from it, stay valid for every
    // run.
    static const std::shared_ptr<const config::Snapshot> value = [] {
        auto compiled = compile_document(document());
        if (!compiled) {
            std::fprintf(stderr, "compile: %s (%zu bytes)\n", compiled.error().joined().c_str(),
                         document().serialize().size());
            std::exit(1);
        }
        return *compiled;
    }();
    return *value;
}

const net::SocketAddress kLocal = *net::parse_socket_address("192.168.1.10:8080");
const net::SocketAddress kLocalTls = *net::parse_socket_address("192.168.1.10:8443");

// Runs `lookup` and reports allocations per call.
template <typename Lookup>
void run(benchmark::State& state, Lookup lookup) {
    // Forces the compilation now, so that neither its time nor its allocations fall into the
    // measured part.
    snapshot();
    lookup();  // warm caches (the expression automata are built lazily)
    const std::uint64_t before = bench::allocation_count();
    for (auto _ : state) benchmark::DoNotOptimize(lookup());
    const std::uint64_t made = bench::allocation_count() - before;
    // An average over the whole run: 5 allocations in 1,000,000 iterations show as 0.000005, while
    // one in each call shows as 1.
    state.counters["allocs/op"] = static_cast<double>(made) / static_cast<double>(state.iterations());
}

// The last vhost with locations: its names sit behind every other key of the tables.
const std::string kExactHost = "s4.t3.io";
const std::string kWildHost = "deep.name.z5.t3.io";

void BM_FrontendExact(benchmark::State& state) {
    run(state, [] { return snapshot().frontend(kExactHost, kLocal, false); });
}
void BM_FrontendWildcard(benchmark::State& state) {
    run(state, [] { return snapshot().frontend(kWildHost, kLocalTls, true); });
}
void BM_FrontendMiss(benchmark::State& state) {
    run(state, [] { return snapshot().frontend("a.b.c.unknown.example", kLocal, false); });
}
void BM_SelectExact(benchmark::State& state) {
    run(state, [] { return snapshot().select_on(kExactHost, "/static/61/a", kLocal, false); });
}
void BM_SelectPriorityPrefix(benchmark::State& state) {
    run(state, [] { return snapshot().select_on(kExactHost, "/svc/63/t3/deep/path", kLocal, false); });
}
void BM_SelectRegex(benchmark::State& state) {
    run(state, [] { return snapshot().select_on(kWildHost, "/items/62/12345", kLocalTls, true); });
}
void BM_SelectPrefix(benchmark::State& state) {
    run(state, [] { return snapshot().select_on(kExactHost, "/api/v60/users/42", kLocal, false); });
}
void BM_SelectDefault(benchmark::State& state) {
    run(state, [] { return snapshot().select_on(kExactHost, "/nothing/matches/here", kLocal, false); });
}
void BM_SelectNoVhostLocations(benchmark::State& state) {
    run(state, [] { return snapshot().select_on("s0.t40.io", "/x", kLocal, false); });
}
void BM_RedirectMiss(benchmark::State& state) {
    run(state, [] { return snapshot().redirect_on(kWildHost, "/x", kLocal, false).has_value(); });
}
void BM_NotFoundMiss(benchmark::State& state) {
    run(state, [] { return snapshot().not_found_host_on(kWildHost, kLocal, false); });
}
void BM_HostAllowed(benchmark::State& state) {
    static const net::IpAddress client = *net::parse_ip_address("10.1.2.3");
    run(state, [] { return snapshot().host_allowed("s0.t0.io", client); });
}
void BM_HostAllowedNoPolicy(benchmark::State& state) {
    static const net::IpAddress client = *net::parse_ip_address("10.1.2.3");
    run(state, [] { return snapshot().host_allowed(kWildHost, client); });
}
void BM_WebSocketSwitch(benchmark::State& state) {
    run(state, [] { return snapshot().websocket_rfc8441_on(kLocalTls, true); });
}
// A rewrite produces a new path, so it allocates that path.
void BM_RewriteRegex(benchmark::State& state) {
    const auto* route = snapshot().select_on(kWildHost, "/items/62/12345", kLocalTls, true);
    run(state, [route] { return route->rewritten_path("/items/62/12345"); });
}
void BM_RewriteStrip(benchmark::State& state) {
    const auto* route = snapshot().select_on(kExactHost, "/svc/63/t3/deep/path", kLocal, false);
    run(state, [route] { return route->rewritten_path("/svc/63/t3/deep/path"); });
}
// Everything a request asks of its host: the five single questions one after the other, and the
// same answers from one walk of the listener's host table.
void BM_FiveQuestions(benchmark::State& state) {
    static const net::IpAddress client = *net::parse_ip_address("10.1.2.3");
    run(state, [] {
        const auto& s = snapshot();
        const bool allowed = s.host_allowed(kWildHost, client);
        const auto* frontend = s.frontend(kWildHost, kLocalTls, true);
        const auto redirect = s.redirect_on(kWildHost, "/items/62/12345", kLocalTls, true);
        const auto* not_found = s.not_found_host_on(kWildHost, kLocalTls, true);
        const auto* route = s.select_on(kWildHost, "/items/62/12345", kLocalTls, true);
        // All five calls are finished before this line, so the short circuit skips none of them;
        // the bool only folds the answers into one value for DoNotOptimize.
        return allowed && frontend && !redirect && !not_found && route;
    });
}
void BM_ResolveOneWalk(benchmark::State& state) {
    static const net::IpAddress client = *net::parse_ip_address("10.1.2.3");
    // The id is looked up once, outside the loop, so its cost is not in the figure, whereas the
    // single questions in BM_FiveQuestions that depend on the listener take the address and TLS
    // flag on each call.
    static const std::uint32_t listener = *snapshot().listener_id(kLocalTls, true);
    run(state, [] {
        const auto r = snapshot().resolve(listener, kWildHost, "/items/62/12345", kLocalTls, client);
        return r.host_allowed && r.frontend && !r.redirect && !r.not_found && r.route;
    });
}
void BM_ResolveOneWalkExact(benchmark::State& state) {
    static const net::IpAddress client = *net::parse_ip_address("10.1.2.3");
    static const std::uint32_t listener = *snapshot().listener_id(kLocal, false);
    run(state, [] { return snapshot().resolve(listener, kExactHost, "/api/v60/users/42", kLocal, client).route; });
}
void BM_Compile(benchmark::State& state) {
    // Parses the document beforehand, so that the loop times compilation without parsing.
    document();
    for (auto _ : state) {
        // The result dies at the end of each pass, so releasing the snapshot is timed as well.
        auto compiled = compile_document(document());
        benchmark::DoNotOptimize(compiled);
    }
}

BENCHMARK(BM_FrontendExact);
BENCHMARK(BM_FrontendWildcard);
BENCHMARK(BM_FrontendMiss);
BENCHMARK(BM_SelectExact);
BENCHMARK(BM_SelectPriorityPrefix);
BENCHMARK(BM_SelectRegex);
BENCHMARK(BM_SelectPrefix);
BENCHMARK(BM_SelectDefault);
BENCHMARK(BM_SelectNoVhostLocations);
BENCHMARK(BM_RedirectMiss);
BENCHMARK(BM_NotFoundMiss);
BENCHMARK(BM_HostAllowed);
BENCHMARK(BM_HostAllowedNoPolicy);
BENCHMARK(BM_WebSocketSwitch);
BENCHMARK(BM_FiveQuestions);
BENCHMARK(BM_ResolveOneWalk);
BENCHMARK(BM_ResolveOneWalkExact);
BENCHMARK(BM_RewriteRegex);
BENCHMARK(BM_RewriteStrip);
BENCHMARK(BM_Compile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Initialize takes its own flags out of argv; whatever is left is reported as unknown and ends
    // the program.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const auto start = std::chrono::steady_clock::now();
    // This is the first use of snapshot(), which also generates and parses the document, so the
    // printed time covers all three steps. A document that does not compile ends the process here,
    // before a benchmark runs.
    const auto& compiled = snapshot();
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    std::size_t routes = 0;
    // A route listed under several keys counts once for each, so the sum can exceed the 256
    // locations of the document.
    for (const auto& [pattern, list] : compiled.locations) routes += list.size();
    std::printf("document: %zu bytes, %zu host keys, %zu route entries; first compilation %.2f ms\n",
                document().serialize().size(), compiled.frontends.size(), routes, elapsed.count());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
