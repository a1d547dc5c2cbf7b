// Minifier throughput. "Corpus" benchmarks run each minifier over real files installed by
// scripts/install-deps (jQuery, lodash, d3, Bootstrap, jQuery UI themes, the Python
// documentation, Adwaita icons, iso-codes), up to 8 MiB per kind; bytes/s is the figure.
// "Adversarial" benchmarks run bodies built to defeat a scanner (a "<" with an open quote and
// no ">", unterminated comments and CDATA sections, lines after a lone "/", nested template
// substitutions, deeply nested JSON) at 2, 8 and 32 MiB; a linear scanner shows the same
// time per byte at every size. "peak_memory" is the most memory a run holds at once, the body
// included, as a multiple of the body (heap bytes counted by this binary's operator new), for
// the largest corpus file and each adversarial body.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <new>
#include <string>
#include <vector>

#include "transform/transformer.h"

// The replaced operator delete frees what the replaced operator new took from malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Heap bytes in use and their high-water mark since the last reset.
std::atomic<std::size_t> heap_in_use{0};
std::atomic<std::size_t> heap_peak{0};

void note_allocated(void* p) {
    const std::size_t now =
        heap_in_use.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
    std::size_t peak = heap_peak.load(std::memory_order_relaxed);
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    note_allocated(p);
    return p;
}

void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    heap_in_use.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;
using transform::ContentKind;

constexpr std::size_t kCorpusBytes = 8 << 20;

// Files under `roots` whose names end with one of `suffixes`, in path order, up to the budget.
std::vector<std::string> collect(const std::vector<std::string>& roots, const std::vector<std::string>& suffixes) {
    std::vector<fs::path> paths;
    for (const std::string& root : roots) {
        std::error_code ec;
        if (fs::is_regular_file(root, ec)) {
            paths.emplace_back(root);
            continue;
        }
        if (!fs::is_directory(root, ec)) continue;
        for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
             it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (ec) break;
            if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
            const std::string name = it->path().filename().string();
            for (const std::string& suffix : suffixes) {
                if (name.ends_with(suffix)) {
                    paths.push_back(it->path());
                    break;
                }
            }
        }
    }
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> bodies;
    std::size_t total = 0;
    for (const fs::path& path : paths) {
        if (total >= kCorpusBytes) break;
        std::ifstream in(path, std::ios::binary);
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        total += body.size();
        bodies.push_back(std::move(body));
    }
    return bodies;
}

const std::vector<std::string>& corpus(ContentKind kind) {
    static const std::vector<std::string> js =
        collect({"/usr/share/javascript/jquery/jquery.js", "/usr/share/javascript/lodash/lodash.js",
                 "/usr/share/javascript/d3/d3.js", "/usr/share/javascript/bootstrap4/js/bootstrap.js",
                 "/usr/share/javascript/bootstrap5/js/bootstrap.js", "/usr/share/javascript/jquery-ui/jquery-ui.js"},
                {".js"});
    static const std::vector<std::string> css = collect(
        {"/usr/share/javascript/bootstrap4/css/bootstrap.css", "/usr/share/javascript/bootstrap5/css/bootstrap.css",
         "/usr/share/javascript/jquery-ui/themes", "/usr/share/javascript/sphinxdoc"},
        {".css"});
    static const std::vector<std::string> html =
        collect({"/usr/share/doc/python3-doc/html/library", "/usr/share/debian-reference"}, {".html"});
    static const std::vector<std::string> svg = collect({"/usr/share/icons/Adwaita"}, {".svg"});
    static const std::vector<std::string> json = collect({"/usr/share/iso-codes/json"}, {".json"});
    switch (kind) {
        case ContentKind::JavaScript: return js;
        case ContentKind::Css: return css;
        case ContentKind::Html: return html;
        case ContentKind::Svg: return svg;
        case ContentKind::Json: return json;
    }
    return js;
}

// The peak memory of one run on `body` (held by the caller), as a multiple of the body.
double peak_memory(const transform::Transformer& minifier, const std::string& body) {
    if (body.empty()) return 0;
    const std::size_t base = heap_in_use.load(std::memory_order_relaxed);
    heap_peak.store(base, std::memory_order_relaxed);
    {
        auto result = minifier.transform(body);
        benchmark::DoNotOptimize(result);
    }
    const std::size_t extra = heap_peak.load(std::memory_order_relaxed) - base;
    return static_cast<double>(body.size() + extra) / static_cast<double>(body.size());
}

void Corpus(benchmark::State& state, ContentKind kind) {
    const auto& bodies = corpus(kind);
    if (bodies.empty()) {
        state.SkipWithError("corpus not installed (scripts/install-deps)");
        return;
    }
    const transform::Transformer& minifier = transform::transformer::of(kind);
    std::size_t in = 0;
    std::size_t out = 0;
    std::size_t refused = 0;
    for (auto _ : state) {
        in = out = refused = 0;
        for (const std::string& body : bodies) {
            auto result = minifier.transform(body);
            in += body.size();
            if (result) {
                out += result->size();
            } else {
                ++refused;
                out += body.size();
            }
            benchmark::DoNotOptimize(result);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in));
    state.counters["files"] = static_cast<double>(bodies.size());
    state.counters["refused"] = static_cast<double>(refused);
    state.counters["size_ratio"] = in ? static_cast<double>(out) / static_cast<double>(in) : 1.0;
    const auto largest = std::max_element(
        bodies.begin(), bodies.end(), [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    state.counters["peak_memory"] = peak_memory(minifier, *largest);
}

// `unit` repeated to `size` bytes, after `prefix`.
std::string repeat(std::string_view prefix, std::string_view unit, std::size_t size) {
    std::string body(prefix);
    body.reserve(size + unit.size());
    while (body.size() + unit.size() <= size) body += unit;
    return body;
}

std::string adversarial(std::string_view name, std::size_t size) {
    if (name == "html_open_quotes") return repeat("", "<a\"<b'", size);
    if (name == "html_lone_lt") return repeat("", "a < b <p x=\"y ", size);
    if (name == "html_unterminated_comment") return repeat("<p>", "<!-- x -->", size - 8) + "<!-- end";
    if (name == "svg_unterminated_cdata") return repeat("<svg>", "<!-- x -->", size - 16) + "<![CDATA[ end";
    if (name == "css_unterminated_comment") return repeat("", "a  {  b : c }  /* x */  ", size - 8) + "/* end";
    if (name == "js_slash_lines") return repeat("", "x = a / b /* y  */  ;   z  \n", size);
    if (name == "js_nested_templates") {
        std::string body;
        const std::size_t depth = std::min<std::size_t>(size / 16, 100000);
        for (std::size_t i = 0; i < depth; ++i) body += "`a  ${ ";
        body += "x";
        for (std::size_t i = 0; i < depth; ++i) body += " }  b`";
        return repeat(body, "  f(  x  )  ;\n", size);
    }
    if (name == "json_deep") {
        std::string unit = std::string(126, '[') + " 1 , 2 " + std::string(126, ']');
        std::string body = "[" + unit;
        while (body.size() + unit.size() + 2 <= size) body += " , " + unit;
        return body + "]";
    }
    return {};
}

void Adversarial(benchmark::State& state, ContentKind kind, std::string_view name) {
    const std::string body = adversarial(name, static_cast<std::size_t>(state.range(0)) << 20);
    const transform::Transformer& minifier = transform::transformer::of(kind);
    for (auto _ : state) {
        auto result = minifier.transform(body);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["peak_memory"] = peak_memory(minifier, body);
    // Reported in seconds per byte: "2.1n" reads 2.1 ns per byte.
    state.counters["time_per_byte"] = benchmark::Counter(
        static_cast<double>(body.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(Corpus, javascript, ContentKind::JavaScript)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Corpus, css, ContentKind::Css)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Corpus, html, ContentKind::Html)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Corpus, svg, ContentKind::Svg)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Corpus, json, ContentKind::Json)->Unit(benchmark::kMillisecond);

#define ZG_ADVERSARIAL(kind, name) \
    BENCHMARK_CAPTURE(Adversarial, name, kind, #name)->Arg(2)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)

ZG_ADVERSARIAL(ContentKind::Html, html_open_quotes);
ZG_ADVERSARIAL(ContentKind::Html, html_lone_lt);
ZG_ADVERSARIAL(ContentKind::Html, html_unterminated_comment);
ZG_ADVERSARIAL(ContentKind::Svg, svg_unterminated_cdata);
ZG_ADVERSARIAL(ContentKind::Css, css_unterminated_comment);
ZG_ADVERSARIAL(ContentKind::JavaScript, js_slash_lines);
ZG_ADVERSARIAL(ContentKind::JavaScript, js_nested_templates);
ZG_ADVERSARIAL(ContentKind::Json, json_deep);

}  // namespace

int main(int argc, char** argv) {
    // glibc hands out blocks of 32 MiB and more straight from mmap, fresh on every call, so each
    // 32 MiB run would pay a page fault per 4 KiB that the smaller sizes (served from the reused
    // heap) do not; the time per byte is to compare the scanners, not the allocator.
    mallopt(M_MMAP_THRESHOLD, 512 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
