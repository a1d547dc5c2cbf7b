// What one invocation does after parsing: the usage rules, the release-checker settings of serve,
// the option checks of serve, and which command receives the call.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/files.h"
#include "main/dispatch.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// Sends complete command lines through the real parser and dispatcher inside the test process and
// compares the text that comes back, with an empty string standing for success. run() puts the
// test's data directory in front of the arguments, so each test states only what it is about. The
// directory's path is computed but not created, which lets the tests check that a refused command
// left it missing. A test that needs a different location sets data_dir_override_ before it calls
// run().
class Dispatch : public ::testing::Test {
protected:
    // The process id and the test name in the path keep parallel test processes and different
    // tests out of each other's directories.
    Dispatch()
        : data_dir_(fs::temp_directory_path() / ("zg-dispatch-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name())) {}
    // remove_all counts a missing path as nothing to remove, so tests that never created the
    // directory end cleanly too.
    void TearDown() override { fs::remove_all(data_dir_); }

    // The error message of the invocation, "" on success.
    std::string run(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
        // The option goes in front so that the test's own words, subcommand included, follow it.
        // The list holds no program name.
        args.insert(args.begin(),
                    {"--data-dir", (data_dir_override_.empty() ? data_dir_ : data_dir_override_).string()});
        Environment environment;
        for (const auto& [name, value] : env) environment.variables.emplace(name, value);
        auto outcome = parse_command_line(args, environment);
        // Failures in the parser get a prefix of their own. An expected message without one
        // therefore also proves that the parser accepted the arguments.
        if (!outcome) return "parse failed: " + outcome.error().joined();
        auto* parsed = std::get_if<Parsed>(&*outcome);
        if (!parsed) return "parser exited: " + std::get<Exit>(*outcome).err;

        boost::asio::io_context io;
        // co_spawn only queues the coroutine, and io.run() on this thread carries it out. Calling
        // get() before run() would wait forever. An exception from the coroutine is stored in the
        // future and thrown again by get().
        auto result = boost::asio::co_spawn(io, dispatch(std::move(*parsed), pool_), boost::asio::use_future);
        io.run();
        auto status = result.get();
        return status ? "" : status.error().joined();
    }

    const fs::path data_dir_;
    // When set, the data directory handed to the command instead of data_dir_.
    fs::path data_dir_override_;
    base::BlockingPool pool_{1};
};

TEST_F(Dispatch, UsageRules) {
    EXPECT_EQ(run({}), "a subcommand is required (or use --livelogs)");
    EXPECT_EQ(run({"--livelogs", "serve"}), "--livelogs cannot be combined with a subcommand");
    // The flag is also accepted after the words of a subcommand, and both positions must end in
    // the same refusal.
    EXPECT_EQ(run({"admin", "status", "--livelogs"}), "--livelogs cannot be combined with a subcommand");
}

TEST_F(Dispatch, LiveLogsChecksTheAddressBeforeAnyFileAndNeedsTheStore) {
    for (const char* address : {"0.0.0.0:9090", "[::ffff:127.0.0.1]:9090", "[::]:9090", "192.168.1.10:9090"}) {
        EXPECT_EQ(run({"--admin-listen", address, "--livelogs"}),
                  "--livelogs requires the local loopback administration listener")
            << address;
        EXPECT_FALSE(fs::exists(data_dir_)) << address;
    }
    for (const char* address : {"127.0.0.2:9090", "[::1]:9090"}) {
        EXPECT_EQ(run({"--admin-listen", address, "--livelogs"}), "database does not exist; start zel-gate serve first")
            << address;
        EXPECT_FALSE(fs::exists(data_dir_)) << "a refused command leaves a missing data directory uncreated";
    }
}

TEST_F(Dispatch, ServeValidatesReleaseCheckerSettingsBeforeItsOptions) {
    // A data directory below a regular file: a serve whose settings and options pass stops at
    // the directory guard instead of starting to serve.
    fs::create_directories(data_dir_);
    {
        // The unnamed stream is destroyed at the end of the statement, so the file is written and
        // closed before its path is used.
        std::ofstream(data_dir_ / "file") << "x";
    }
    // No directory can be created underneath a regular file, so preparing this path has to fail.
    data_dir_override_ = data_dir_ / "file" / "data";
    // The expected text comes from the same guard, which keeps system wording and the temporary
    // path out of the table.
    const std::string not_built = base::files::prepare_directory(data_dir_override_).error().joined();
    // An empty text would equal run()'s answer for success, and the not_built cases would then
    // prove nothing.
    ASSERT_FALSE(not_built.empty());
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"serve"}, not_built},
        {{"serve", "--update-check-interval-secs", "0"}, not_built},
        {{"serve", "--update-check-interval-secs", "2678400"}, not_built},
        {{"serve", "--update-check-interval-secs", "2678401"},
         "update check interval must be at most 31 days (2678400 seconds)"},
        {{"serve", "--update-version-url", "ftp://example.com/release.toml"},
         "update version URL must use http:// or https://"},
        {{"serve", "--update-version-url", "https://user@example.com/release.toml"},
         "update version URL must not contain credentials"},
        {{"serve", "--update-repository-url", "not a url"},
         "invalid update repository URL: relative URL without a base"},
        {{"serve", "--update-repository-url", "https://example.com/Project//"}, not_built},
        // The settings are checked first, then the options.
        {{"serve", "--update-check-interval-secs", "2678401", "--max-connections", "0"},
         "update check interval must be at most 31 days (2678400 seconds)"},
        {{"serve", "--max-connections", "4097"}, "limits must be 1..4096"},
        {{"serve", "--shutdown-timeout-secs", "0"}, "timeouts must be positive"},
        {{"serve", "--proxy-listen", "0.0.0.0:0"}, "listener ports must be nonzero"},
        {{"serve", "--proxy-listen", "127.0.0.2:9090"}, "admin and proxy ports must differ"},
        {{"--admin-listen", "127.0.0.1:8080", "serve"}, "admin and proxy ports must differ"},
        {{"serve", "--tls-listen", "127.0.0.1:8080"}, "TLS listener port must be nonzero and differ from HTTP/admin"},
        {{"serve", "--demo", "--demo-listen", "[::2]:9000"}, "demo must bind to a nonzero loopback port"},
        {{"serve", "--demo-listen", "0.0.0.0:9000"}, not_built},
        {{"serve", "--demo", "--demo-listen", "127.0.0.1:8080"}, "demo port must differ from proxy/admin"},
    };
    for (const auto& [args, message] : cases) {
        EXPECT_EQ(run(args), message) << ::testing::PrintToString(args);
        // std::filesystem reports a path below a regular file as not found, so exists() returns
        // false here and does not throw.
        EXPECT_FALSE(fs::exists(data_dir_override_)) << "the data directory must not be touched";
    }
}

TEST_F(Dispatch, ReleaseCheckerSettingsFromTheEnvironment) {
    // No regular file blocks the data directory in this test, so the settings check alone keeps
    // serve from going further.
    EXPECT_EQ(run({"serve"}, {{"ZEL_GATE_UPDATE_VERSION_URL", "gopher://example.com/"}}),
              "update version URL must use http:// or https://");
    EXPECT_EQ(run({"serve"}, {{"ZEL_GATE_UPDATE_CHECK_INTERVAL_SECS", "2678401"}}),
              "update check interval must be at most 31 days (2678400 seconds)");
}

TEST_F(Dispatch, RefusalsForWantOfAStoreLeaveAMissingDataDirectoryUncreated) {
    const std::string no_store = "database does not exist; start zel-gate serve or run zel-gate admin init first";
    const std::string no_store_online = "database does not exist; start zel-gate serve first";
    // Two wordings are expected: the admin commands also suggest admin init, while the others name
    // only serve as the way to get a store.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"admin", "status"}, no_store},
        {{"admin", "logout-all"}, no_store},
        {{"admin", "reset-password", "--password-stdin"}, no_store},
        {{"--livelogs"}, no_store_online},
        {{"config", "get"}, no_store_online},
        {{"config", "reload"}, no_store_online},
        {{"tls", "reload"}, no_store_online},
    };
    for (const auto& [args, message] : cases) {
        EXPECT_EQ(run(args), message) << ::testing::PrintToString(args);
        // All cases share one path, so this is checked after each command to show which one
        // created the directory.
        EXPECT_FALSE(fs::exists(data_dir_)) << ::testing::PrintToString(args);
    }
    // Commands that make what they need still create it.
    EXPECT_EQ(run({"admin", "setup-token"}), "");
    // This has to come after the loop, because from here on the directory exists.
    EXPECT_TRUE(fs::is_directory(data_dir_));
}

// Each expected answer belongs to one particular command, so it shows where the call ended up. The
// interval 9999999 is far above the limit of 2678400, yet logout-all gets as far as looking for
// the store.
TEST_F(Dispatch, OtherCommandsReachTheirOwnEntry) {
    const std::string no_store = "database does not exist; start zel-gate serve or run zel-gate admin init first";
    const std::string no_store_online = "database does not exist; start zel-gate serve first";
    EXPECT_EQ(run({"admin", "status"}), no_store);
    // The release-checker options belong to serve alone.
    EXPECT_EQ(run({"--update-check-interval-secs", "9999999", "admin", "logout-all"}), no_store);
    EXPECT_EQ(run({"token"}), "");
    EXPECT_EQ(run({"tls", "generate", "--name", "default", "--hosts", "localhost"}),
              "the default certificate is managed at startup; use another name");
    EXPECT_EQ(run({"tls", "reload"}), no_store_online);
    EXPECT_EQ(run({"config", "get"}), no_store_online);
    // The relative name is looked up in the working directory, which must not contain a site.json.
    // The answer is the file error and not the one about a missing store.
    EXPECT_EQ(run({"config", "validate", "site.json"}), "No such file or directory");
}

}  // namespace
}  // namespace cli
