// Reads a generated 256 KiB configuration-like document with the path-tracked reader and
// parses the same text with boost::json::parse, then prints the ratio of the two times.
// Goal: the reader within 2x of boost::json::parse.

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/read.h"
#include "json/value.h"
#include "json/write.h"
#include "net/json.h"

namespace doc {

// Compares two ways of reading one generated text into structs with boost::json::parse, and times
// compact writing too. The doc structs form a nested configuration, and the json::schema
// specialisations tie their members to JSON names for both reading and writing. document_text()
// builds the text once for all benchmarks. RatioReporter records the time of each benchmark as it
// is printed, and main divides the tracked time by the Boost time after the run.
enum class Protocol { http1, http2, automatic };

// Mixes strings, three integer widths, a flag, an enum, an array and an optional, so that a read
// exercises many conversions. A new member also needs a field entry in the schema below to take
// part.
struct Backend {
    std::string id;
    std::string url;
    std::uint16_t weight = 1;
    bool enabled = true;
    Protocol protocol = Protocol::http1;
    std::vector<std::string> allowlist;
    std::optional<std::string> server_name;
    std::uint32_t max_requests = 0;
    std::uint64_t queue_ms = 0;
};

struct Site {
    std::string id;
    bool enabled = true;
    std::vector<std::string> hosts;
    std::vector<Backend> backends;
    // An optional with a value as its default, so an explicitly empty timeout differs from the
    // default of 10.
    std::optional<std::uint64_t> connect_timeout = 10;
    std::optional<std::uint64_t> read_timeout = 60;
    std::map<std::string, std::string> labels;
    std::optional<net::SocketAddress> listen;
};

struct Document {
    std::uint64_t revision = 0;
    std::vector<Site> sites;
};

}  // namespace doc

// The specialisations run from the innermost type outwards, because C++ requires each one to be
// declared before any use that would instantiate the primary template. The JSON name can differ
// from the enumerator: automatic is written as "auto".
template <>
inline constexpr auto json::schema<doc::Protocol> = json::enumeration<doc::Protocol>({
    {doc::Protocol::http1, "http1"},
    {doc::Protocol::http2, "http2"},
    {doc::Protocol::automatic, "auto"},
});

template <>
inline constexpr auto json::schema<doc::Backend> = json::record<doc::Backend>(
    "Backend", json::field<&doc::Backend::id>("id", json::required),
    json::field<&doc::Backend::url>("url", json::required), json::field<&doc::Backend::weight>("weight"),
    json::field<&doc::Backend::enabled>("enabled"), json::field<&doc::Backend::protocol>("protocol"),
    json::field<&doc::Backend::allowlist>("allowlist"), json::field<&doc::Backend::server_name>("server_name"),
    json::field<&doc::Backend::max_requests>("max_requests"), json::field<&doc::Backend::queue_ms>("queue_ms"));

template <>
inline constexpr auto json::schema<doc::Site> = json::record<doc::Site>(
    "Site", json::field<&doc::Site::id>("id", json::required), json::field<&doc::Site::enabled>("enabled"),
    json::field<&doc::Site::hosts>("hosts"), json::field<&doc::Site::backends>("backends", json::required),
    json::field<&doc::Site::connect_timeout>("connect_timeout"), json::field<&doc::Site::read_timeout>("read_timeout"),
    json::field<&doc::Site::labels>("labels"), json::field<&doc::Site::listen>("listen"));

template <>
inline constexpr auto json::schema<doc::Document> =
    json::record<doc::Document>("Document", json::field<&doc::Document::revision>("revision", json::required),
                                json::field<&doc::Document::sites>("sites"));

namespace {

// A pretty-printed document of at least 256 KiB.
const std::string& document_text() {
    // Runs once, on the first call. main makes that call before the benchmarks start, so
    // generation is not timed.
    static const std::string text = [] {
        doc::Document document;
        document.revision = 42;
        std::string out;
        // The size test sees `out` change only when the document is serialised, at i = 15, 31, 47
        // and so on. The loop therefore ends right after a serialisation, and the text holds every
        // site added, always a multiple of 16.
        for (int i = 0; out.size() < 256 * 1024; ++i) {
            doc::Site site;
            site.id = "site-" + std::to_string(i);
            site.hosts = {"www.example" + std::to_string(i) + ".com", "example" + std::to_string(i) + ".com"};
            site.labels = {{"team", "edge"}, {"tier", i % 2 ? "gold" : "silver"}};
            // Sites 0, 3, 6 and so on get the IPv6 address, the others the IPv4 one, so both
            // address forms are parsed.
            site.listen = net::parse_socket_address(i % 3 ? "127.0.0.1:8080" : "[2001:db8::1]:443");
            // Every fourth site has no read timeout, which puts empty optionals into the text.
            if (i % 4 == 0) site.read_timeout.reset();
            for (int b = 0; b < 3; ++b) {
                doc::Backend backend;
                backend.id = "b" + std::to_string(b);
                // The modulo keeps the third octet within 0 to 249, so the address stays valid for
                // any number of sites; site 250 starts again at 10.0.0.1.
                backend.url = "http://10.0." + std::to_string(i % 250) + "." + std::to_string(b + 1) + ":8080";
                backend.weight = static_cast<std::uint16_t>(1 + b);
                // Relies on the enumerators having the values 0 to 2 in declaration order, so the
                // three backends cover all three protocols.
                backend.protocol = static_cast<doc::Protocol>(b);
                backend.allowlist = {"10.0.0.0/8"};
                if (b == 1) backend.server_name = "backend.internal";
                backend.max_requests = 1000;
                backend.queue_ms = 250;
                site.backends.push_back(backend);
            }
            document.sites.push_back(site);
            // Serialising the whole document for every site would make generation quadratic, so it
            // happens once per 16.
            if (i % 16 == 15) out = json::to_pretty(document);
        }
        return out;
    }();
    return text;
}

// The document and error are created inside the loop, so each read starts from a fresh object, and
// building and destroying it is part of the time. BM_ReadPlain differs in both option values, so
// the gap between the two is the effect of both together.
void BM_ReadTracked(benchmark::State& state) {
    const std::string& text = document_text();
    for (auto _ : state) {
        doc::Document document;
        json::ReadError error;
        if (!json::read_text(text, document, error, json::TextOptions{json::Input::bytes, true})) {
            state.SkipWithError(error.text().c_str());
            // SkipWithError does not leave the loop by itself, hence the break.
            break;
        }
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadPlain(benchmark::State& state) {
    const std::string& text = document_text();
    for (auto _ : state) {
        doc::Document document;
        json::ReadError error;
        if (!json::read_text(text, document, error, json::TextOptions{json::Input::text, false})) {
            state.SkipWithError(error.text().c_str());
            break;
        }
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Produces a generic value tree with no schema applied, and its destruction is timed too. parse
// throws on malformed text, so no result check is needed.
void BM_BoostParse(benchmark::State& state) {
    const std::string& text = document_text();
    for (auto _ : state) {
        boost::json::value value = boost::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteCompact(benchmark::State& state) {
    doc::Document document;
    json::ReadError error;
    // Read once before the loop, so only serialisation is timed.
    json::read_text(document_text(), document, error);
    for (auto _ : state) {
        std::string text = json::to_compact(document);
        benchmark::DoNotOptimize(text);
    }
}

BENCHMARK(BM_ReadTracked)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoostParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMicrosecond);

// Prints as usual and remembers the time per iteration of each benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Leaves out aggregates such as mean and median, which arrive as runs of another type,
            // and runs that completed no iterations. With repetitions, the last one overwrites the
            // earlier times.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                // The value is in the benchmark's own time unit. The ratio in main holds because
                // both benchmarks are registered in microseconds.
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Stops at an unknown flag before the document is generated.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("document: %zu bytes\n", document_text().size());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto tracked = reporter.times.find("BM_ReadTracked");
    const auto boost = reporter.times.find("BM_BoostParse");
    // A benchmark filter can leave either entry out, in which case no ratio is printed; the last
    // test guards the division. For example, 900 against 600 microseconds prints 1.50.
    if (tracked != reporter.times.end() && boost != reporter.times.end() && boost->second > 0) {
        const double ratio = tracked->second / boost->second;
        std::printf("path-tracked read / boost::json::parse: %.2f (goal: at most 2.00)\n", ratio);
    }
    return 0;
}
