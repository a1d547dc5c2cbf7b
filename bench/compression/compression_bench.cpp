// The response encoders against the command-line tool of each codec at the same level, on a real
// corpus of Debian's files (jQuery, Bootstrap CSS, d3, lodash, iso-codes JSON, debian-reference
// and Python documentation HTML, Adwaita SVG icons; installed by scripts/install-deps):
//
//   size      the encoder's output over the tool's, summed over the corpus, per coding: fed each
//             file whole, and fed in 16 KiB frames with a flush after each (a trickling backend);
//   speed     MB/s per CPU second of the encoder (this process's CPU time) over the tool's (the
//             child's user and system time) on the whole corpus concatenated in tmpfs, rounds
//             alternating between the two so that a loaded machine weighs on both alike;
//   memory    heap held per answer while 1,000 answers are open at once, each after 64 KiB of
//             a stream of unknown length.
//
// Tools: `gzip -1 -n`, `brotli -q 0 -w 22`, `zstd -1` (which adds a 4-byte checksum the encoder
// leaves out). deflate (the zlib format) is set against gzip's output less the 12 bytes by which
// the gzip wrapper is longer than zlib's.
//
// Usage: bench_compression [--rounds N] (default 5).

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compression/decode.h"
#include "compression/encode.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using compression::Coding;

struct File {
    std::string path;
    std::string bytes;
};

std::vector<File> corpus() {
    std::vector<std::string> paths = {
        "/usr/share/javascript/jquery/jquery.js",
        "/usr/share/javascript/d3/d3.js",
        "/usr/share/javascript/lodash/lodash.js",
        "/usr/share/javascript/bootstrap4/css/bootstrap.css",
        "/usr/share/javascript/bootstrap5/css/bootstrap.css",
        "/usr/share/iso-codes/json/iso_3166-1.json",
        "/usr/share/iso-codes/json/iso_3166-2.json",
        "/usr/share/iso-codes/json/iso_4217.json",
        "/usr/share/iso-codes/json/iso_639-3.json",
    };
    for (const char* page : {"collections", "datetime", "functions", "os", "re", "stdtypes", "typing"}) {
        paths.push_back(fmt::format("/usr/share/doc/python3-doc/html/library/{}.html", page));
    }
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/share/debian-reference", ec)) {
        if (entry.path().string().ends_with(".en.html")) found.push_back(entry.path().string());
    }
    std::vector<std::string> icons;
    for (auto it = fs::recursive_directory_iterator("/usr/share/icons/Adwaita/scalable", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->is_regular_file(ec) && it->path().extension() == ".svg") icons.push_back(it->path().string());
    }
    std::sort(found.begin(), found.end());
    std::sort(icons.begin(), icons.end());
    if (icons.size() > 60) icons.resize(60);
    paths.insert(paths.end(), found.begin(), found.end());
    paths.insert(paths.end(), icons.begin(), icons.end());

    std::vector<File> files;
    for (const std::string& path : paths) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            fmt::print(stderr, "missing (scripts/install-deps): {}\n", path);
            continue;
        }
        files.push_back({path, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
    }
    return files;
}

// A body that has one frame ready at a time: after each the encoder finds nothing and flushes.
class TricklingSource final : public http::BodySource {
public:
    TricklingSource(std::string_view bytes, std::size_t frame) : bytes_(bytes), frame_(frame) {}
    std::optional<base::Result<http::Frame>> poll() override {
        if ((ready_ = !ready_)) return give();
        return std::nullopt;
    }
    boost::asio::awaitable<base::Result<http::Frame>> next() override { return http::ready(give()); }

private:
    base::Result<http::Frame> give() {
        if (at_ == bytes_.size()) return http::Frame::make_end();
        const std::size_t n = std::min(frame_, bytes_.size() - at_);
        at_ += n;
        return http::Frame::make_data(bytes_.substr(at_ - n, n));
    }
    std::string_view bytes_;
    std::size_t frame_;
    std::size_t at_ = 0;
    bool ready_ = false;
};

// Pulls an encoded body to its end without waiting (its input is always ready when asked);
// returns its size, or its whole output when `keep`.
std::size_t drain(http::Body body, std::string* keep = nullptr) {
    std::size_t size = 0;
    for (;;) {
        std::optional<base::Result<http::Frame>> frame = body.poll();
        if (!frame) {
            fmt::print(stderr, "the encoder waited on a body that never waits\n");
            std::exit(1);
        }
        if (!*frame) {
            fmt::print(stderr, "encoder failed: {}\n", frame->error().joined());
            std::exit(1);
        }
        if (!(*frame)->is_data()) return size;
        size += (*frame)->data.size();
        if (keep) keep->append((*frame)->data);
    }
}

struct Child {
    std::string output;
    double cpu_seconds = 0;
};

// Runs `argv` with stdin from `input` and stdout to a pipe (kept) or /dev/null.
Child run(const std::vector<std::string>& argv, const std::string& input, bool keep_output) {
    int out[2];
    if (pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    if (keep_output) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        fmt::print(stderr, "cannot run {} (scripts/install-deps)\n", argv[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    Child child;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            child.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fmt::print(stderr, "{} failed\n", argv[0]);
        std::exit(1);
    }
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    child.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return child;
}

double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Tool {
    Coding coding;
    std::vector<std::string> argv;
    std::size_t overhead;  // bytes the tool's format adds over the coding's
};

const Tool kTools[] = {
    {Coding::gzip, {"gzip", "-1", "-n", "-c"}, 0},
    {Coding::deflate, {"gzip", "-1", "-n", "-c"}, 12},
    {Coding::br, {"brotli", "-q", "0", "-w", "22", "-c"}, 0},
    {Coding::zstd, {"zstd", "-1", "-q", "-c"}, 4},
};

std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    const std::vector<File> files = corpus();
    if (files.empty()) return 1;
    std::string all;
    for (const File& f : files) all += f.bytes;

    // The corpus and every single file in tmpfs, for the tools to read.
    const fs::path dir = fs::path("/dev/shm") / fmt::format("zg-bench-compression-{}", getpid());
    fs::create_directories(dir);
    const std::string whole = (dir / "corpus").string();
    std::ofstream(whole, std::ios::binary) << all;
    std::vector<std::string> single;
    for (std::size_t i = 0; i < files.size(); ++i) {
        single.push_back((dir / std::to_string(i)).string());
        std::ofstream(single.back(), std::ios::binary) << files[i].bytes;
    }

    fmt::print("corpus: {} files, {:.2f} MiB; {} rounds\n", files.size(), static_cast<double>(all.size()) / (1 << 20),
               rounds);
    fmt::print("{:<8} {:>10} {:>10} {:>10} {:>10} {:>10} {:>12} {:>12} {:>8} {:>12}\n", "coding", "tool", "whole",
               "ratio", "16KiB+fl", "ratio", "tool MB/cs", "ours MB/cs", "ratio", "KiB/answer");
    for (const Tool& tool : kTools) {
        // Sizes, with every output checked against the library decoder.
        std::size_t tool_bytes = 0;
        std::size_t whole_bytes = 0;
        std::size_t trickled_bytes = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
            tool_bytes += run(tool.argv, single[i], true).output.size() - tool.overhead;
            std::string out;
            whole_bytes += drain(compression::encoded(http::Body::from_string(files[i].bytes), tool.coding), &out);
            const auto decoded = compression::decode(out, tool.coding, files[i].bytes.size() + 1);
            if (!decoded || *decoded != files[i].bytes) {
                fmt::print(stderr, "{}: {} does not decode back\n", files[i].path, compression::name(tool.coding));
                return 1;
            }
            trickled_bytes += drain(compression::encoded(
                http::Body::from_source(std::make_unique<TricklingSource>(files[i].bytes, 16 << 10)), tool.coding));
        }

        // Speed, rounds alternating.
        double tool_cpu = 0;
        double our_cpu = 0;
        for (int r = 0; r < rounds; ++r) {
            tool_cpu += run(tool.argv, whole, false).cpu_seconds;
            const double start = cpu_now();
            drain(compression::encoded(http::Body::from_string(all), tool.coding));
            our_cpu += cpu_now() - start;
        }
        const double mb = static_cast<double>(all.size()) * rounds / 1e6;

        // Memory: 1,000 answers held open after 64 KiB each.
        constexpr int kAnswers = 1000;
        const std::size_t before = heap_in_use();
        {
            std::vector<http::Body> open;
            open.reserve(kAnswers);
            for (int i = 0; i < kAnswers; ++i) {
                open.push_back(compression::encoded(http::Body::from_source(std::make_unique<TricklingSource>(
                                                        std::string_view(all).substr(0, 1 << 20), 64 << 10)),
                                                    tool.coding));
                (void)open.back().poll();
            }
            const double per_answer = static_cast<double>(heap_in_use() - before) / kAnswers / 1024;
            fmt::print("{:<8} {:>10} {:>10} {:>10.4f} {:>10} {:>10.4f} {:>12.1f} {:>12.1f} {:>8.3f} {:>12.1f}\n",
                       compression::name(tool.coding), tool_bytes, whole_bytes,
                       static_cast<double>(whole_bytes) / static_cast<double>(tool_bytes), trickled_bytes,
                       static_cast<double>(trickled_bytes) / static_cast<double>(tool_bytes), mb / tool_cpu,
                       mb / our_cpu, tool_cpu / our_cpu, per_answer);
        }
    }
    fs::remove_all(dir);
    return 0;
}
