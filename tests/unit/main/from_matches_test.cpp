// Reading matches into records when the matches do not fit: an error, never a crash.

#include <gtest/gtest.h>

#include "main/from_matches.h"
#include "unit/main/addresses.h"

namespace cli {
namespace {

// Builds parser matches by hand and checks how they are turned into a command-line record and into
// the set of listener addresses to lock at startup. root_matches() supplies the four root
// arguments, all marked as defaults, and with_subcommand() hangs further levels below them. Each
// test then leaves out, mistypes or re-marks single values.
ArgMatches root_matches() {
    ArgMatches root;
    root.args["data_dir"] = {std::string("./data"), ValueSource::default_value};
    root.args["admin_listen"] = {v4(127, 0, 0, 1, 9090), ValueSource::default_value};
    root.args["_accept_remote_admin_risk"] = {false, ValueSource::default_value};
    root.args["livelogs"] = {false, ValueSource::default_value};
    return root;
}

// The parent is taken by value, changed and returned, so calls can be nested: the inner call
// builds the second level, such as tls generate, and the outer one puts it under the root.
ArgMatches with_subcommand(ArgMatches parent, std::string name, ArgMatches child) {
    parent.subcommand_name = std::move(name);
    parent.subcommand = std::make_shared<ArgMatches>(std::move(child));
    return parent;
}

TEST(CliFromMatches, MismatchesAreErrors) {
    // An empty child stands for a subcommand without arguments, so the first required one is
    // reported as missing.
    const std::vector<std::pair<ArgMatches, std::string>> cases = {
        {with_subcommand(root_matches(), "deploy", {}), "the subcommand 'deploy' wasn't recognized"},
        {with_subcommand(root_matches(), "admin", {}), "a subcommand is required but one was not provided"},
        {with_subcommand(root_matches(), "tls", with_subcommand({}, "rotate", {})),
         "the subcommand 'rotate' wasn't recognized"},
        {with_subcommand(root_matches(), "tls", with_subcommand({}, "generate", {})),
         "the following required argument was not provided: name"},
        {with_subcommand(root_matches(), "config", with_subcommand({}, "apply", {})),
         "the following required argument was not provided: file"},
        {with_subcommand(root_matches(), "serve", {}),
         "the following required argument was not provided: proxy_listen"},
        {[] {
             ArgMatches root = root_matches();
             // The text reads like an address but is stored as a string, and a stored value is not
             // converted on reading.
             root.args["admin_listen"] = {std::string("127.0.0.1:9090"), ValueSource::command_line};
             return root;
         }(),
         "argument 'admin_listen' does not hold a value of the requested type"},
    };
    for (const auto& [matches, message] : cases) {
        auto cli = cli_from_matches(matches);
        // error() may be read only after a failure, so an unexpected success has to end the test
        // here.
        ASSERT_FALSE(cli) << message;
        EXPECT_EQ(cli.error().message(), message);
    }
}

TEST(StartupLocks, OnlyExplicitAddressesAndServeListenersOnlyWithServe) {
    ArgMatches serve;
    // Environment and command line both count as explicit. The admin address from root_matches()
    // is marked as a default, so it yields no lock.
    serve.args["proxy_listen"] = {v4(127, 0, 0, 1, 8080), ValueSource::environment};
    serve.args["tls_listen"] = {v4(127, 0, 0, 1, 8443), ValueSource::command_line};

    auto locks = startup_locks(with_subcommand(root_matches(), "serve", serve));
    EXPECT_EQ(locks.http, v4(127, 0, 0, 1, 8080));
    EXPECT_EQ(locks.https, v4(127, 0, 0, 1, 8443));
    EXPECT_EQ(locks.admin, std::nullopt);

    // The same listener values sit below config this time and must be ignored, however explicit
    // they are.
    locks = startup_locks(with_subcommand(root_matches(), "config", serve));
    EXPECT_EQ(locks.http, std::nullopt);
    EXPECT_EQ(locks.https, std::nullopt);
}

}  // namespace
}  // namespace cli
