/*
 * Runs the log sinks end to end against real files and loopback peers. A fixture gives each test
 * its own directory and starts a Logs with short time limits; a test pushes entries, waits until
 * the sent and error counters add up to the expected total, then inspects the files, the peers'
 * records and the counters. The counters run on from the start of a Logs, so the totals waited for
 * are cumulative. The last test checks the Loki request body directly, with no sink running.
 */
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "json/write.h"
#include "logging/logs.h"
#include "logging/loki.h"
#include "unit/logging/peers.h"

namespace {

namespace fs = std::filesystem;
using logging::LogEntry;
using logging::Logs;
using logging::Settings;

// The time follows from the id, so an expected line or timestamp can be worked out from the id
// alone: entry(5) has time 1,700,000,000,005 ms.
LogEntry entry(std::uint64_t id, std::optional<std::string> vhost = std::nullopt) {
    LogEntry e;
    e.id = id;
    e.time_ms = 1'700'000'000'000 + id;
    e.method = "GET";
    e.host = "h";
    e.path = "/" + std::to_string(id);
    e.http_version = "HTTP/1.1";
    e.transport = "tcp";
    e.status = 200;
    e.vhost = std::move(vhost);
    return e;
}

// An absent or unreadable file gives an empty list, the same as an empty file.
std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Half a second per network step lets a dead or stalled peer fail well inside the 10 s that
// wait_counted allows.
logging::SinkOptions short_limits() {
    logging::SinkOptions options;
    options.limits.logstash_connect = std::chrono::milliseconds(500);
    options.limits.logstash_write = std::chrono::milliseconds(500);
    options.limits.loki_push = std::chrono::milliseconds(500);
    return options;
}

// Locals of a test body, such as its peers, are destroyed before this fixture, so logs outlives
// them unless the test resets it.
class SinkTest : public ::testing::Test {
protected:
    SinkTest()
        : dir_(fs::temp_directory_path() / ("zg-sink-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        // The name combines process id and test name, which keeps parallel test processes apart. A
        // directory left by an earlier process with the same id is removed first.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~SinkTest() override {
        // The Logs is let go before the directory its sinks write to is deleted.
        logs.reset();
        fs::remove_all(dir_);
    }

    void start(Settings settings) { logs = Logs::start(std::move(settings), short_limits()); }

    // Waits (bounded) until the sink task counted `n` entries in all.
    bool wait_counted(std::uint64_t n) const {
        for (int i = 0; i < 1'000; ++i) {
            // An entry adds one to either counter however many sinks it goes to, so the sum is the
            // number of entries dealt with.
            if (logs->sent() + logs->errors() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    Settings file_settings(const fs::path& path) const {
        Settings s;
        s.file.enabled = true;
        s.file.path = path.string();
        return s;
    }

    fs::path dir_;
    std::shared_ptr<Logs> logs;
};

TEST_F(SinkTest, CombinedFileGetsOneLinePerEntryWithPrivateModes) {
    const auto path = dir_ / "access.jsonl";
    // With the umask at 0 the file gets exactly the mode the sink asks for. Under a usual umask a
    // wider request could be trimmed and the 0640 check below would prove nothing.
    const mode_t old = ::umask(0);
    start(file_settings(path));
    for (std::uint64_t i = 1; i <= 3; ++i) logs->push(entry(i));
    ASSERT_TRUE(wait_counted(3));
    ::umask(old);
    EXPECT_EQ(logs->sent(), 3u);
    EXPECT_EQ(logs->errors(), 0u);
    const auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], logging::format_entry(entry(2), {}));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(SinkTest, MissingDirectoryCountsErrorsUntilItExists) {
    const auto path = dir_ / "later" / "access.jsonl";
    start(file_settings(path));
    logs->push(entry(1));
    ASSERT_TRUE(wait_counted(1));
    // The failed entry is counted and not retried: once the directory exists, only entry 2 lands
    // in the file, hence one line at the end.
    EXPECT_EQ(logs->errors(), 1u);
    EXPECT_FALSE(fs::exists(path)) << "the combined file's directory is not created";
    fs::create_directories(path.parent_path());
    logs->push(entry(2));
    ASSERT_TRUE(wait_counted(2));
    EXPECT_EQ(logs->sent(), 1u);
    EXPECT_EQ(read_lines(path).size(), 1u);
}

TEST_F(SinkTest, PathChangeMovesTheNextLine) {
    const auto a = dir_ / "a.jsonl", b = dir_ / "b.jsonl";
    start(file_settings(a));
    logs->push(entry(1));
    ASSERT_TRUE(wait_counted(1));
    // The "." makes a different spelling of the same file. The next configure uses the plain one,
    // and both entries must end up in b.jsonl, neither line overwriting the other.
    logs->configure(file_settings(dir_ / "." / "b.jsonl"));
    logs->push(entry(2));
    ASSERT_TRUE(wait_counted(2));
    logs->configure(file_settings(b.string() + ""));
    logs->push(entry(3));
    ASSERT_TRUE(wait_counted(3));
    EXPECT_EQ(read_lines(a).size(), 1u);
    EXPECT_EQ(read_lines(b).size(), 2u);
    EXPECT_EQ(logs->sent(), 3u);
}

TEST_F(SinkTest, SymlinksAndFifosAreRefusedWithoutHanging) {
    const auto target = dir_ / "target";
    // One known byte, so that a write through the link would show as a changed size.
    std::ofstream(target).put('x');
    const auto link = dir_ / "link.jsonl";
    fs::create_symlink(target, link);
    const auto fifo = dir_ / "fifo.jsonl";
    // Opening a FIFO for writing normally blocks until a reader appears, and there is none here. A
    // sink that opened it that way would never count entry 2, and the wait below would run out.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    start(file_settings(link));
    logs->push(entry(1));
    ASSERT_TRUE(wait_counted(1));
    EXPECT_EQ(logs->errors(), 1u);
    EXPECT_EQ(fs::file_size(target), 1u) << "nothing written through the link";

    logs->configure(file_settings(fifo));
    logs->push(entry(2));
    ASSERT_TRUE(wait_counted(2));
    EXPECT_EQ(logs->errors(), 2u);
    EXPECT_EQ(logs->sent(), 0u);
}

TEST_F(SinkTest, PerVhostFilesAreCreatedAndEvictedBeyondSixtyFour) {
    Settings s;
    s.file.enabled = true;
    s.file.per_vhost = true;
    // Neither "nested" nor "vhosts" exists yet. Unlike the directory of the combined file, this
    // one is created by the sink.
    s.file.directory = (dir_ / "nested" / "vhosts").string();
    start(s);
    logs->push(entry(0));  // no vhost
    for (int i = 1; i <= 65; ++i) {
        char name[8];
        // Two digits keep the names in numeric order when sorted, v01 to v65, and '_' sorts before
        // 'v'.
        std::snprintf(name, sizeof name, "v%02d", i);
        logs->push(entry(static_cast<std::uint64_t>(i), name));
    }
    // One entry without a vhost and 65 with one make 66.
    ASSERT_TRUE(wait_counted(66));
    // The 65th file evicted the first by name: "_unmatched.jsonl". Writing to it again reopens
    // and appends.
    logs->push(entry(100));
    ASSERT_TRUE(wait_counted(67));
    EXPECT_EQ(logs->sent(), 67u);
    const fs::path directory = s.file.directory;
    EXPECT_EQ(read_lines(directory / "_unmatched.jsonl").size(), 2u);
    EXPECT_EQ(read_lines(directory / "v65.jsonl").size(), 1u);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(directory)) ++files;
    // Eviction closes a file but leaves it on disk: 65 vhost files and the unmatched one remain,
    // and reopening adds none.
    EXPECT_EQ(files, 66u);
    struct stat st{};
    ASSERT_EQ(::stat(directory.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0007, 0u) << "the directory is not open to others";
}

TEST_F(SinkTest, LogstashGetsLinesAndReconnectsAfterThePeerClosed) {
    test::LineCollector peer;
    Settings s;
    s.logstash.enabled = true;
    s.logstash.address = peer.address();
    start(s);
    logs->push(entry(1));
    logs->push(entry(2));
    // Waits on the peer rather than on the counters, because a line can be counted as sent before
    // the collector has read it.
    ASSERT_TRUE(peer.wait_lines(2));
    EXPECT_EQ(peer.lines()[0], logging::format_entry(entry(1), {}));
    EXPECT_EQ(peer.connections(), 1u);

    peer.drop();
    // Writes into a closed connection fail sooner or later; each failure counts one error and
    // the next entry connects again.
    std::uint64_t pushed = 2;
    // The first write after the close can still succeed, as the system accepts the bytes before it
    // learns that the peer is gone. Pushing goes on until a failure shows, with 200 as a bound.
    while (logs->errors() == 0 && pushed < 200) {
        logs->push(entry(++pushed));
        ASSERT_TRUE(wait_counted(pushed));
    }
    ASSERT_GE(logs->errors(), 1u);
    // Lines lost in the dead connection never reach the peer, so the expected number builds on
    // what has arrived, not on what was pushed.
    const std::size_t before = peer.lines().size();
    logs->push(entry(1'000));
    ASSERT_TRUE(peer.wait_lines(before + 1));
    EXPECT_EQ(peer.lines().back(), logging::format_entry(entry(1'000), {}));
    EXPECT_GE(peer.connections(), 2u);
}

TEST_F(SinkTest, AnUnreachableSinkCostsOneErrorPerEntryAndTheFileStillGetsEveryLine) {
    std::string closed_address;
    {
        // Takes a free port and gives it up at the end of the block, which leaves an address where
        // nothing listens and a connection is refused.
        test::LoopbackListener gone;
        closed_address = gone.address();
    }
    auto s = file_settings(dir_ / "access.jsonl");
    s.logstash.enabled = true;
    s.logstash.address = closed_address;
    s.loki.enabled = true;
    s.loki.url = "http://" + closed_address + "/loki/api/v1/push";
    start(s);
    for (std::uint64_t i = 1; i <= 3; ++i) logs->push(entry(i));
    ASSERT_TRUE(wait_counted(3));
    // Two sinks fail for each entry, yet it counts as one error, and the successful file write
    // does not make it sent. Three entries therefore give 3 and 0, not 6 or 3.
    EXPECT_EQ(logs->errors(), 3u);
    EXPECT_EQ(logs->sent(), 0u);
    EXPECT_EQ(read_lines(dir_ / "access.jsonl").size(), 3u);
}

TEST_F(SinkTest, LokiPushCarriesTheLineLabelsAndToken) {
    test::PushEndpoint loki(204);
    ::setenv("ZG_SINK_TEST_TOKEN", "s3cret", 1);
    Settings s = file_settings(dir_ / "access.jsonl");
    s.loki.enabled = true;
    s.loki.url = loki.url();
    s.loki.bearer_token_env = "ZG_SINK_TEST_TOKEN";
    // Given as z, a, but expected in the body as a, z.
    s.loki.labels = {{"z", "1"}, {"a", "2"}};
    start(s);
    logs->push(entry(5));
    ASSERT_TRUE(wait_counted(1));
    EXPECT_EQ(logs->sent(), 1u);
    const auto requests = loki.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string line = read_lines(dir_ / "access.jsonl").at(0);
    std::string escaped;
    // The pushed value is the very line the file got, as a JSON string; append_string supplies the
    // quotes too, since the expected text around it has none.
    json::append_string(escaped, line);
    // The timestamp is the entry's time in nanoseconds: 1,700,000,000,005 ms times 1,000,000.
    EXPECT_EQ(requests[0].body,
              R"({"streams":[{"stream":{"a":"2","z":"1"},"values":[["1700000000005000000",)" + escaped + "]]}]}");
    EXPECT_TRUE(requests[0].head.starts_with("POST /loki/api/v1/push HTTP/1.1\r\n")) << requests[0].head;
    // The "\r\n" can match only if another header follows, because the recorded head stops before
    // the final line end. The same holds for the content type.
    EXPECT_NE(requests[0].head.find("Authorization: Bearer s3cret\r\n"), std::string::npos) << requests[0].head;
    EXPECT_NE(requests[0].head.find("Content-Type: application/json\r\n"), std::string::npos) << requests[0].head;

    ::setenv("ZG_SINK_TEST_TOKEN", "", 1);
    // The variable has changed while the sink is running and the second request reflects that, so
    // the value is not fixed at start.
    logs->push(entry(6));
    ASSERT_TRUE(wait_counted(2));
    ASSERT_EQ(loki.requests().size(), 2u);
    EXPECT_EQ(loki.requests()[1].head.find("Authorization"), std::string::npos);
    ::unsetenv("ZG_SINK_TEST_TOKEN");
}

TEST_F(SinkTest, LokiStatusesDecideTheCount) {
    struct Case {
        int status;
        std::size_t answer_bytes;
        bool sent;
    };
    // The two 2xx statuses count as sent, even with a 70,000 byte answer; the redirect, client
    // errors and server error count as errors.
    const Case cases[] = {{200, 0, true},  {204, 0, true},  {200, 70'000, true}, {301, 0, false},
                          {400, 0, false}, {429, 0, false}, {500, 0, false}};
    for (const auto& c : cases) {
        test::PushEndpoint loki(c.status, false, c.answer_bytes);
        Settings s;
        s.loki.enabled = true;
        s.loki.url = loki.url();
        // A new Logs for each case starts its counters at 0, so each case can expect exactly one
        // entry.
        start(s);
        logs->push(entry(1));
        ASSERT_TRUE(wait_counted(1)) << c.status;
        EXPECT_EQ(logs->sent(), c.sent ? 1u : 0u) << c.status;
        EXPECT_EQ(logs->errors(), c.sent ? 0u : 1u) << c.status;
        // Releases the Logs while its endpoint still exists; the endpoint goes at the end of this
        // round.
        logs.reset();
    }
}

TEST_F(SinkTest, AStalledLokiFailsWithinTheLimitAndTheFileGoesOn) {
    // Accepts the request and never answers, so each push runs into the 500 ms limit. Two entries
    // take about a second, and both lines still reach the file.
    test::PushEndpoint loki(200, true);
    Settings s = file_settings(dir_ / "access.jsonl");
    s.loki.enabled = true;
    s.loki.url = loki.url();
    start(s);
    logs->push(entry(1));
    logs->push(entry(2));
    ASSERT_TRUE(wait_counted(2));
    EXPECT_EQ(logs->errors(), 2u);
    EXPECT_EQ(read_lines(dir_ / "access.jsonl").size(), 2u);
}

TEST_F(SinkTest, TheLastPushesAreKeptTheRestCountedWhileTheSinkIsStuck) {
    test::PushEndpoint loki(200, true);
    Settings s;
    s.loki.enabled = true;
    s.loki.url = loki.url();
    logging::SinkOptions options;
    // Far longer than the test should take, so that the first push stays stuck while the queue is
    // filled.
    options.limits.loki_push = std::chrono::seconds(30);
    logs = Logs::start(s, options);
    logs->push(entry(0));
    // The endpoint records a request before hanging, so once it shows up entry 0 has left the
    // queue. Filling the queue earlier could leave entry 0 in a slot and change the number
    // dropped.
    for (int i = 0; i < 500 && loki.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(loki.requests().size(), 1u);
    for (std::uint64_t i = 1; i <= Logs::kQueueCapacity + 1; ++i) logs->push(entry(i));
    // One entry is in the stuck push, 512 wait in the queue, the 513th behind it is dropped.
    EXPECT_EQ(logs->queue_dropped(), 1u);
}

TEST_F(SinkTest, GracefulStopWritesWhatIsQueued) {
    const auto path = dir_ / "access.jsonl";
    test::PushEndpoint loki(200);
    auto s = file_settings(path);
    start(s);
    // Below the queue capacity, so nothing is dropped even if the sink has not written a line
    // before the last push.
    constexpr std::uint64_t kEntries = 400;
    for (std::uint64_t i = 0; i < kEntries; ++i) logs->push(entry(i));
    boost::asio::io_context io;
    // stop is a coroutine and does nothing until an io_context runs it. run() returns when it has
    // finished, and get() rethrows an exception it ended with.
    auto done = boost::asio::co_spawn(io, logs->stop(std::chrono::seconds(10)), boost::asio::use_future);
    io.run();
    done.get();
    EXPECT_EQ(logs->sent(), kEntries);
    EXPECT_EQ(read_lines(path).size(), kEntries);
    EXPECT_EQ(logs->queue_dropped(), 0u);
    logs->push(entry(9'999));
    EXPECT_EQ(logs->queue_dropped(), 1u) << "after the stop the queue is closed";
    // The recent buffer does not depend on the queue and still takes entries after the stop.
    EXPECT_EQ(logs->recent_limit(1).at(0)->id, 9'999u);
}

TEST_F(SinkTest, AStopThatRunsOutOfTimeCountsTheRest) {
    test::PushEndpoint loki(200, true);
    Settings s;
    s.loki.enabled = true;
    s.loki.url = loki.url();
    logging::SinkOptions options;
    // Longer than the 200 ms given to stop below, so it is the stop that runs out first and not
    // the push.
    options.limits.loki_push = std::chrono::seconds(30);
    logs = Logs::start(s, options);
    for (std::uint64_t i = 0; i < 20; ++i) logs->push(entry(i));
    for (int i = 0; i < 500 && loki.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(loki.requests().size(), 1u);
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, logs->stop(std::chrono::milliseconds(200)), boost::asio::use_future);
    io.run();
    done.get();
    // The entry in the stuck push is abandoned (an error); the 19 behind it were never written.
    EXPECT_EQ(logs->queue_dropped(), 19u);
    // Ends the Logs before the hanging endpoint, a local of this test, is destroyed.
    logs.reset();
}

TEST(LokiBody, TimestampIsNanosecondsAndDefaultLabel) {
    logging::LokiSink loki;
    // With no labels configured, the body carries a default one, as the expected text shows.
    loki.labels.clear();
    LogEntry e;
    e.time_ms = 0;
    EXPECT_EQ(logging::loki_body(e, "{}", loki), R"({"streams":[{"stream":{"job":"zelgate"},"values":[["0","{}"]]}]})");
    e.time_ms = 1;
    // The line is itself JSON and becomes a string inside JSON, so it is escaped once more: a
    // plain quote turns into \" and the already escaped \" into \\\". One millisecond becomes
    // 1000000 ns.
    EXPECT_EQ(logging::loki_body(e, R"({"a":"\""})", loki),
              R"({"streams":[{"stream":{"job":"zelgate"},"values":[["1000000","{\"a\":\"\\\"\"}"]]}]})");
}

}  // namespace
