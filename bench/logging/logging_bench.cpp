// One run, three measures, printed with their ratios:
//  1. the written form of an entry (`format_entry`) against spdlog formatting the same 26 values
//     into a JSON line in memory (a logger whose sink renders "%v" into a buffer); goal >= 1.0;
//  2. four threads pushing entries through the hub to the combined file sink against four
//     threads logging the same line through spdlog's asynchronous logger (one worker, a file
//     sink, flush per line), both for the same window: lines that reached the file per second;
//     goal >= 0.8. The hub never blocks a producer, so lines it cannot queue are dropped
//     (printed); spdlog's producers wait for room;
//  3. the cost of one push and the share of entries dropped with eight threads pushing.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "logging/logs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

logging::LogEntry sample_entry(std::uint64_t id) {
    logging::LogEntry e;
    e.vhost = "app";
    e.route = "api";
    e.cache_effective_enabled = true;
    e.transform_effective_enabled = false;
    e.backend = "http://10.0.0.7:8080";
    e.id = id;
    e.time_ms = 1'765'700'000'123;
    e.method = "GET";
    e.host = "app.example.com";
    e.path = "/api/v1/items?page=2&sort=name";
    e.http_version = "HTTP/1.1";
    e.transport = "tls";
    e.upstream_status = 200;
    e.client_ip = "203.0.113.7";
    e.status = 200;
    e.duration_ms = 12;
    e.request_bytes = 0;
    e.response_bytes = 5'321;
    e.outcome = "complete";
    e.cache = "MISS";
    e.cache_reason = "not_cached";
    return e;
}

// The JSON line spdlog is asked to produce, members in the same order.
template <typename Logger>
void spdlog_line(Logger& logger, const logging::LogEntry& e) {
    logger.info(
        R"({{"backend":"{}","cache":"{}","cache_effective_enabled":{},"cache_reason":"{}","client_ip":"{}","duration_ms":{},)"
        R"("h3_reset_code":null,"host":"{}","http_version":"{}","id":{},"method":"{}","outcome":"{}","path":"{}",)"
        R"("request_bytes":{},"response_bytes":{},"route":"{}","status":{},"time_ms":{},"transform_effective_enabled":{},)"
        R"("transport":"{}","upstream_error":null,"upstream_status":{},"vhost":"{}","websocket_bootstrap":null,)"
        R"("websocket_error":null,"websocket_phase":null}})",
        *e.backend, e.cache, *e.cache_effective_enabled, e.cache_reason, *e.client_ip, e.duration_ms, e.host,
        e.http_version, e.id, e.method, e.outcome, e.path, e.request_bytes, e.response_bytes, *e.route, e.status,
        e.time_ms, *e.transform_effective_enabled, e.transport, *e.upstream_status, *e.vhost);
}

// Renders every message with the logger's formatter into a buffer that is reused.
class MemorySink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
    std::size_t bytes = 0;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        buffer_.clear();
        formatter_->format(msg, buffer_);
        bytes += buffer_.size();
    }
    void flush_() override {}

private:
    spdlog::memory_buf_t buffer_;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::size_t count_lines(const fs::path& path) {
    std::ifstream in(path);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

void formatting() {
    constexpr int kRounds = 1'000'000;
    const logging::LogEntry entry = sample_entry(42);
    const logging::JsonFormat format;

    std::string out;
    out.reserve(1024);
    std::size_t bytes = 0;
    auto start = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
        out.clear();
        logging::append_entry(out, entry, format);
        bytes += out.size();
    }
    const double ours = seconds_since(start);

    auto sink = std::make_shared<MemorySink>();
    spdlog::logger logger("bench", sink);
    logger.set_pattern("%v");
    start = Clock::now();
    for (int i = 0; i < kRounds; ++i) spdlog_line(logger, entry);
    const double theirs = seconds_since(start);

    std::printf(
        "format: format_entry %.0f ns/line, spdlog %.0f ns/line; speed ratio %.2f (goal >= 1.00) [%zu/%zu bytes]\n",
        ours / kRounds * 1e9, theirs / kRounds * 1e9, theirs / ours, bytes / kRounds, sink->bytes / kRounds);
}

// Four producers push for a fixed window; the rate is what reached the file in that window.
void file_throughput(const fs::path& dir) {
    constexpr int kThreads = 4;
    constexpr auto kWindow = std::chrono::seconds(2);
    const logging::LogEntry entry = sample_entry(7);

    // The hub and its sink task, past its start (the first entry is written before the window).
    const fs::path ours_path = dir / "hub.jsonl";
    logging::Settings settings;
    settings.file.enabled = true;
    settings.file.path = ours_path.string();
    auto logs = logging::Logs::start(settings);
    logs->push(entry);
    while (logs->sent() < 1) std::this_thread::yield();
    std::uint64_t pushed = 0;
    auto run_producers = [&](auto&& produce) {
        std::atomic<bool> stop{false};
        std::atomic<std::uint64_t> count{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                std::uint64_t n = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    produce();
                    ++n;
                }
                count += n;
            });
        }
        std::this_thread::sleep_for(kWindow);
        stop = true;
        for (auto& t : threads) t.join();
        return count.load();
    };
    const std::uint64_t sent_before = logs->sent();
    auto start = Clock::now();
    pushed = run_producers([&] { logs->push(entry); });
    const double ours = seconds_since(start);
    const std::uint64_t written = logs->sent() - sent_before;
    const std::uint64_t dropped = logs->queue_dropped();
    logs.reset();
    const double ours_rate = static_cast<double>(written) / ours;

    // spdlog: one worker thread, a file sink flushed after every line; producers wait for room.
    const fs::path theirs_path = dir / "spdlog.jsonl";
    spdlog::init_thread_pool(8'192, 1);
    std::uint64_t logged = 0;
    double theirs = 0;
    {
        auto logger =
            spdlog::create_async<spdlog::sinks::basic_file_sink_mt>("bench_async", theirs_path.string(), true);
        logger->set_pattern("%v");
        logger->flush_on(spdlog::level::info);
        spdlog_line(*logger, entry);
        logger->flush();
        const std::size_t lines_before = count_lines(theirs_path);
        start = Clock::now();
        logged = run_producers([&] { spdlog_line(*logger, entry); });
        theirs = seconds_since(start);
        // What reached the file within the window.
        const std::size_t lines_in_window = count_lines(theirs_path) - lines_before;
        spdlog::drop("bench_async");
        logger.reset();
        spdlog::shutdown();
        logged = lines_in_window;
    }
    const double theirs_rate = static_cast<double>(logged) / theirs;

    std::printf(
        "file: hub %.0f lines/s (%llu pushed, %llu written, %llu dropped), spdlog async %.0f lines/s "
        "(%llu written); ratio %.2f (goal >= 0.80)\n",
        ours_rate, static_cast<unsigned long long>(pushed), static_cast<unsigned long long>(written),
        static_cast<unsigned long long>(dropped), theirs_rate, static_cast<unsigned long long>(logged),
        ours_rate / theirs_rate);
}

void push_cost(const fs::path& dir) {
    constexpr int kThreads = 8;
    constexpr int kEach = 100'000;
    const logging::LogEntry entry = sample_entry(9);
    logging::Settings settings;
    settings.file.enabled = true;
    settings.file.path = (dir / "push.jsonl").string();
    auto logs = logging::Logs::start(settings);
    std::atomic<std::int64_t> nanos{0};
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                const auto start = Clock::now();
                for (int i = 0; i < kEach; ++i) logs->push(entry);
                nanos += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
            });
        }
        for (auto& t : threads) t.join();
    }
    const double total = static_cast<double>(kThreads) * kEach;
    std::printf(
        "push: 8 threads, %.0f ns per push (copy of the entry included); dropped from the buffer %.1f%%, "
        "from the sink queue %.1f%%\n",
        static_cast<double>(nanos.load()) / total, 100.0 * static_cast<double>(logs->dropped()) / total,
        100.0 * static_cast<double>(logs->queue_dropped()) / total);
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("zg-bench-logging-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    formatting();
    file_throughput(dir);
    push_cost(dir);
    fs::remove_all(dir);
    return 0;
}
