// The adapter's worker with fake interpreters (/bin/sh scripts): the output bound, the one JSON
// value, relayed codes, a hang whose grandchild dies with its group, shutdown, a missing
// interpreter, and the environment the child sees.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "acme/worker.h"
#include "support/async.h"

namespace {

namespace fs = std::filesystem;
using Outcome = std::expected<boost::json::value, std::string>;

// Wraps a script as a worker command. The environment holds PATH alone, which the scripts need to
// find head, tr, cat and sleep.
acme::WorkerCommand shell(std::string script, std::chrono::steady_clock::duration limit = acme::kWorkerLimit) {
    acme::WorkerCommand out;
    out.command.program = "/bin/sh";
    out.command.arguments = {"-c", std::move(script)};
    out.command.environment = {"PATH=/usr/bin:/bin"};
    out.limit = limit;
    return out;
}

// Runs the worker to its end on an io_context of its own. When test::run gives nothing back, the
// outcome becomes the error "<no result>", so callers can compare every outcome the same way.
Outcome run(std::optional<acme::WorkerCommand> command, std::string request = "{}",
            base::CancellationToken token = {}) {
    boost::asio::io_context io;
    auto out = test::run(io, acme::worker(std::move(command), token, base::SecretBuffer(request)));
    return out.value_or(Outcome(std::unexpected(std::string("<no result>"))));
}

std::string error_of(const Outcome& outcome) { return outcome ? "<value>" : outcome.error(); }

TEST(Worker, ReadsOneValueWithinTheBound) {
    // A JSON string of exactly n bytes.
    auto sized = [](std::size_t n) {
        // n - 2 zero bytes are turned into the letter a and the two quotes make up the rest: for
        // 16384 that is 16382 letters.
        return shell("head -c " + std::to_string(n - 2) +
                     " /dev/zero | tr '\\0' a | { printf '\"'; cat; printf '\"'; }");
    };
    const Outcome at_bound = run(sized(16384));
    ASSERT_TRUE(at_bound) << at_bound.error();
    // The parsed string is without its quotes, hence 16384 - 2. One byte more of output, and the
    // run is refused.
    EXPECT_EQ(at_bound->as_string().size(), 16382u);
    EXPECT_EQ(error_of(run(sized(16385))), "acme.invalid_worker_response");

    struct Case {
        const char* script;
        const char* expected;  // nullptr: a value
    };
    // White space around the single value is accepted; a second value, trailing text or no output
    // at all is an invalid response. When the child fails, an "error" member with a well formed
    // acme code is passed on, even after a kill, and any other JSON value becomes
    // "acme.worker_failed".
    const Case cases[] = {
        {"printf '{\"staged\":true}\\n'", nullptr},
        {"printf '  {\"staged\":true}  \\n\\n'", nullptr},
        {"printf '{}{}'", "acme.invalid_worker_response"},
        {"printf '{} trailing'", "acme.invalid_worker_response"},
        {"printf ''", "acme.invalid_worker_response"},
        {"exit 1", "acme.invalid_worker_response"},
        {"printf '{\"error\":\"acme.profile_busy\"}\\n'; exit 1", "acme.profile_busy"},
        {"printf '{\"error\":\"acme.http01_no_wildcard\"}'; exit 1", "acme.http01_no_wildcard"},
        {"printf '{\"error\":\"acme.Busy\"}'; exit 1", "acme.worker_failed"},
        {"printf '{\"error\":7}'; exit 1", "acme.worker_failed"},
        {"printf '{\"error\":\"acme\"}'; exit 1", "acme.worker_failed"},
        {"printf '{\"error\":\"other.code\"}'; exit 1", "acme.worker_failed"},
        {"printf '[]'; exit 2", "acme.worker_failed"},
        {"printf '{\"error\":\"acme.profile_busy\"}'; kill -9 $$", "acme.profile_busy"},
    };
    for (const auto& c : cases) {
        // Read the request first, as the adapter does: a child gone before the request was
        // written fails the run with "acme.worker_io" instead.
        const Outcome outcome = run(shell(std::string("cat >/dev/null; ") + c.script));
        if (!c.expected) {
            EXPECT_TRUE(outcome) << c.script << ": " << error_of(outcome);
        } else {
            EXPECT_EQ(error_of(outcome), c.expected) << c.script;
        }
    }
}

TEST(Worker, WritesTheRequestAndClosesIt) {
    const std::string request = R"({"action":"renew","certificate_id":"web"})";
    // cat ends when its input is closed. If the request were written but the pipe left open, this
    // run would not end before the time limit.
    const Outcome echoed = run(shell("cat"), request);
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(boost::json::serialize(*echoed), request);
    // A child that never reads its input and exits: the write fails or the output is empty.
    EXPECT_NE(error_of(run(shell("exec 0<&-; printf '{}'"), std::string(1 << 20, ' '))), "<value>");
}

// The time limit and the token each end the run at once and kill the child's whole group,
// grandchildren included.
TEST(Worker, EndsEarlyAndKillsTheGroup) {
    const fs::path pid_file = fs::temp_directory_path() / ("zg-acme-worker-" + std::to_string(::getpid()));
    // The shell writes its own process id before it sleeps; that number serves as the group id
    // below, which needs the child to lead a group of its own. Both sleeps are grandchildren, one
    // in the background. The final value is printed only after 60 seconds, so it cannot be
    // mistaken for an early end.
    const std::string script = "echo $$ > " + pid_file.native() + "; sleep 60 & sleep 60; printf '{}'";
    // Tells whether the group from the pid file has disappeared. A killed process can stay visible
    // until it is reaped, so the check is repeated up to 100 times, 20 ms apart, about two seconds
    // in all.
    auto group_gone = [&] {
        std::ifstream in(pid_file);
        pid_t group = 0;
        in >> group;
        // An empty or missing file leaves 0, and kill with group 0 would ask about the test's own
        // process group.
        EXPECT_GT(group, 0);
        for (int i = 0; i < 100; ++i) {
            // Signal 0 delivers nothing and only asks whether the target exists; the negative id
            // addresses the whole group. ESRCH means no member is left, while any other error does
            // not count as gone.
            if (::kill(-group, 0) != 0 && errno == ESRCH) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    };

    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(run(shell(script, std::chrono::milliseconds(300)))), "acme.provider_timeout");
    // Ten seconds leaves room for a slow machine and is still far below the 60 second sleep, so
    // waiting for the child would be noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(group_gone());

    base::CancellationToken token;
    // The thread holds a copy of the token, so this also depends on copies sharing their cancelled
    // state. The cancel comes from outside the thread that runs the io_context.
    std::thread canceller([token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        token.cancel();
    });
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(run(shell(script), "{}", token)), "acme.cancelled");
    // A std::thread that is still joinable when destroyed terminates the program. Nothing between
    // its start and this line leaves the test early, as the checks there are EXPECTs.
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The second script wrote over the pid file, so this looks at the second group.
    EXPECT_TRUE(group_gone());
    fs::remove(pid_file);
}

// Having no command and having a program path that does not exist end with the same code, so a
// caller sees one reason for both.
TEST(Worker, NoInterpreterStartsNothing) {
    EXPECT_EQ(error_of(run(std::nullopt)), "acme.python_not_available");
    acme::WorkerCommand missing = shell("true");
    missing.command.program = "/nonexistent/python3";
    EXPECT_EQ(error_of(run(missing)), "acme.python_not_available");
    EXPECT_EQ(base::find_program("python3", "/nonexistent:relative/dir"), std::nullopt);
    // The search goes on past a directory that lacks the program and returns the full path of the
    // first match.
    EXPECT_EQ(base::find_program("sh", "/nonexistent:/bin"), std::optional<std::string>("/bin/sh"));
    EXPECT_EQ(base::find_program("../sh", "/bin"), std::nullopt);
}

TEST(Worker, TheChildSeesOnlyTheAllowList) {
    // Stands in for the process environment. It offers variables that should pass next to two that
    // should not: a PATH of its own and LOKI_TOKEN. The null answer means the variable is not set.
    auto lookup = [](const char* name) -> const char* {
        const std::string_view n = name;
        if (n == "HOME") return "/home/zel";
        if (n == "https_proxy") return "http://127.0.0.1:3128";
        if (n == "PATH") return "/tmp/evil:/usr/bin";
        if (n == "LOKI_TOKEN") return "secret";
        if (n == "ZEL_GATE_ACME_STAGING_URL") return "https://127.0.0.1:14000/dir";
        return nullptr;
    };
    const auto environment = acme::child_environment(lookup);
    // Compares the whole list in order: PATH and the two locale variables have fixed values, and
    // the variables that were found follow. The PATH from the lookup is not used, and unset
    // variables leave no empty entry.
    EXPECT_EQ(environment, (std::vector<std::string>{
                               "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                               "LC_ALL=C.UTF-8", "HOME=/home/zel", "https_proxy=http://127.0.0.1:3128",
                               "ZEL_GATE_ACME_STAGING_URL=https://127.0.0.1:14000/dir"}));
    // Prints the child's real environment as one JSON string. The newlines of env become spaces
    // because a raw newline is not allowed inside a JSON string.
    acme::WorkerCommand command = shell("printf '\"%s\"' \"$(env | sort | tr '\\n' ' ')\"");
    command.command.environment = environment;
    const Outcome seen = run(command);
    ASSERT_TRUE(seen) << seen.error();
    const std::string text(seen->as_string());
    EXPECT_NE(text.find("HOME=/home/zel"), std::string::npos) << text;
    EXPECT_EQ(text.find("LOKI_TOKEN"), std::string::npos) << text;
    EXPECT_EQ(text.find("/tmp/evil"), std::string::npos) << text;
}

// The longest code passed on is 95 characters: the five of "acme." plus 90. With 91 it is refused,
// as are a missing dot, an upper case letter and a hyphen.
TEST(Worker, RelayedCodes) {
    EXPECT_TRUE(acme::relayed_code("acme.profile_busy"));
    EXPECT_TRUE(acme::relayed_code("acme.http01_no_wildcard"));
    EXPECT_TRUE(acme::relayed_code("acme." + std::string(90, 'a')));
    EXPECT_FALSE(acme::relayed_code("acme." + std::string(91, 'a')));
    EXPECT_FALSE(acme::relayed_code("acme"));
    EXPECT_FALSE(acme::relayed_code("acme.Busy"));
    EXPECT_FALSE(acme::relayed_code("acme.a-b"));
}

}  // namespace
