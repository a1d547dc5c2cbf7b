// The command line as parsed records: every table row is an argument list and an environment.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "main/parse_command_line.h"
#include "unit/main/addresses.h"

namespace cli {
namespace {

using Env = std::map<std::string, std::string>;

// Runs the parser on an argument list without the program name. The environment is handed over as
// data, so a test need not change the variables of its own process.
ParseOutcome parse(const std::vector<std::string>& args, const Env& env = {}) {
    Environment environment;
    for (const auto& [name, value] : env) environment.variables.emplace(name, value);
    auto outcome = parse_command_line(args, environment);
    // A usage error is not a failed result here: it comes back as an Exit inside a successful
    // outcome. A failed result is thus a test failure even for rows that expect status 2.
    EXPECT_TRUE(outcome.has_value()) << outcome.error().joined();
    // After a failure the caller still gets a usable value, so a table loop can go on to its next
    // row.
    return outcome ? *outcome : ParseOutcome(Exit{});
}

std::string describe(const std::vector<std::string>& args, const Env& env) {
    std::string out = "zel-gate";
    for (const auto& a : args) out += " " + a;
    for (const auto& [name, value] : env) out += " [" + name + "=" + value + "]";
    return out;
}

// Expected record for a command with every global option left at its default.
Cli with_command(Command command) {
    Cli cli;
    cli.command = std::move(command);
    return cli;
}

// Same, with change applied to the finished record, so a row spells out only the global options
// that should differ from the defaults.
Cli with_command(Command command, auto change) {
    Cli cli = with_command(std::move(command));
    change(cli);
    return cli;
}

// Starts from the default serve options and applies change. A row that names one option therefore
// also expects the others to keep their defaults.
ServeOptions serve_with(auto change) {
    ServeOptions options;
    change(options);
    return options;
}

// One input and everything the parser should report for it. The last two members have defaults, so
// a row that leaves them out is not silent about them: it expects no locks and a data directory
// that was not set by the user.
struct RecordCase {
    std::vector<std::string> args;
    Env env;
    Cli cli;
    // Listener addresses the user set explicitly, by option or variable. They are kept apart from
    // the record because the record can't show whether a value was given or defaulted.
    settings::StartupLocks locks = {};
    ValueSource data_dir_source = ValueSource::default_value;
};

// Compares the parsed record, the locks and the data directory source of each row. Lists grow in
// order: "--hosts a.example,b.example --hosts c.example" splits at the comma, then appends, giving
// three hosts. After "--" a leading dash no longer marks an option, so "-odd.json" is taken as the
// file.
TEST(ParseCommandLine, FillsRecordsAndLocks) {
    const std::vector<RecordCase> cases = {
        // Nothing given: every global option at its default, nothing locked.
        {.args = {}, .env = {}, .cli = Cli{}},
        {.args = {"--livelogs"},
         .env = {},
         .cli =
             [] {
                 Cli c;
                 c.livelogs = true;
                 return c;
             }()},

        // serve with its defaults.
        {.args = {"serve"}, .env = {}, .cli = with_command(ServeCommand{})},
        {.args = {"serve",
                  "--tls-listen",
                  "[::1]:8443",
                  "--proxy-listen",
                  "0.0.0.0:80",
                  "--demo",
                  "--demo-listen",
                  "127.0.0.5:9001",
                  "--max-connections",
                  "4096",
                  "--max-inflight",
                  "1",
                  "--upstream-timeout-secs",
                  "5",
                  "--body-idle-timeout-secs=6",
                  "--websocket-idle-timeout-secs",
                  "7",
                  "--shutdown-timeout-secs",
                  "0",
                  "--allow-remote-admin"},
         .env = {},
         .cli = with_command(ServeCommand{serve_with([](ServeOptions& o) {
             // Feeds the https lock as well as the option, just as proxy_listen below feeds the
             // http lock.
             o.tls_listen = v6_loopback(8443);
             o.proxy_listen = v4(0, 0, 0, 0, 80);
             o.demo = true;
             // Given explicitly, yet the expected locks have no entry for it: only the http, https
             // and admin listeners can be locked.
             o.demo_listen = v4(127, 0, 0, 5, 9001);
             o.max_connections = 4096;
             o.max_inflight = 1;
             o.upstream_timeout_secs = 5;
             // Written as --name=value in the argument list, while the options around it take
             // their value from the next argument. Both forms must work side by side.
             o.body_idle_timeout_secs = 6;
             o.websocket_idle_timeout_secs = 7;
             o.shutdown_timeout_secs = 0;  // refused later by serve, not by the parser
             o.allow_remote_admin = true;
         })}),
         .locks = {.http = v4(0, 0, 0, 0, 80), .https = v6_loopback(8443), .admin = std::nullopt}},

        // Locks: an explicit value counts even when it equals the default; a default locks nothing.
        {.args = {"serve", "--proxy-listen", "127.0.0.1:8080"},
         .env = {},
         .cli = with_command(ServeCommand{}),
         .locks = {.http = v4(127, 0, 0, 1, 8080), .https = std::nullopt, .admin = std::nullopt}},
        {.args = {"serve"},
         .env = {{"ZEL_GATE_PROXY_LISTEN", "127.0.0.1:8081"}, {"ZEL_GATE_TLS_LISTEN", "127.0.0.1:8443"}},
         .cli = with_command(ServeCommand{serve_with([](ServeOptions& o) {
             // Values from the environment lock a listener just like options do, so this row
             // expects both addresses again among its locks.
             o.proxy_listen = v4(127, 0, 0, 1, 8081);
             o.tls_listen = v4(127, 0, 0, 1, 8443);
         })}),
         .locks = {.http = v4(127, 0, 0, 1, 8081), .https = v4(127, 0, 0, 1, 8443), .admin = std::nullopt}},
        {.args = {"serve", "--demo"},
         .env = {{"ZEL_GATE_DEMO_LISTEN", "[::1]:9000"}},
         .cli = with_command(ServeCommand{serve_with([](ServeOptions& o) {
             // The address comes from the environment but the flag from the command line. No locks
             // are listed, so the variable must not create one.
             o.demo = true;
             o.demo_listen = v6_loopback(9000);
         })})},
        // The serve listener locks exist only with serve.
        {.args = {"admin", "status"},
         .env = {{"ZEL_GATE_PROXY_LISTEN", "127.0.0.1:8081"}, {"ZEL_GATE_TLS_LISTEN", "127.0.0.1:8443"}},
         .cli = with_command(AdminCommand{AdminStatus{}})},
        {.args = {"--admin-listen", "127.0.0.1:9090", "admin", "status"},
         .env = {},
         .cli = with_command(AdminCommand{AdminStatus{}}),
         .locks = {.http = std::nullopt, .https = std::nullopt, .admin = v4(127, 0, 0, 1, 9090)}},

        // The command line wins over the environment, the environment over the default.
        {.args = {"config", "get"},
         .env = {{"ZEL_GATE_ADMIN_LISTEN", "127.0.0.2:9091"}},
         .cli = with_command(ConfigCommand{ConfigGet{}}, [](Cli& c) { c.admin_listen = v4(127, 0, 0, 2, 9091); }),
         .locks = {.http = std::nullopt, .https = std::nullopt, .admin = v4(127, 0, 0, 2, 9091)}},
        {.args = {"config", "get", "--admin-listen", "127.0.0.3:9092"},
         .env = {{"ZEL_GATE_ADMIN_LISTEN", "127.0.0.2:9091"}},
         .cli = with_command(ConfigCommand{ConfigGet{}}, [](Cli& c) { c.admin_listen = v4(127, 0, 0, 3, 9092); }),
         .locks = {.http = std::nullopt, .https = std::nullopt, .admin = v4(127, 0, 0, 3, 9092)}},
        {.args = {"serve", "--proxy-listen", "127.0.0.1:7000"},
         .env = {{"ZEL_GATE_PROXY_LISTEN", "127.0.0.1:8081"}},
         .cli =
             with_command(ServeCommand{serve_with([](ServeOptions& o) { o.proxy_listen = v4(127, 0, 0, 1, 7000); })}),
         .locks = {.http = v4(127, 0, 0, 1, 7000), .https = std::nullopt, .admin = std::nullopt}},
        {.args = {"token"},
         .env = {{"ZEL_GATE_DATA_DIR", "/srv/zel"}},
         .cli = with_command(TokenCommand{}, [](Cli& c) { c.data_dir = "/srv/zel"; }),
         .locks = {},
         .data_dir_source = ValueSource::environment},
        {.args = {"token", "--data-dir", "/cli"},
         .env = {{"ZEL_GATE_DATA_DIR", "/srv/zel"}},
         .cli = with_command(TokenCommand{}, [](Cli& c) { c.data_dir = "/cli"; }),
         .locks = {},
         .data_dir_source = ValueSource::command_line},

        // Global options before and after the subcommand path land in the same place.
        {.args = {"--data-dir", "/d", "admin", "status"},
         .env = {},
         .cli = with_command(AdminCommand{AdminStatus{}}, [](Cli& c) { c.data_dir = "/d"; }),
         .locks = {},
         .data_dir_source = ValueSource::command_line},
        {.args = {"admin", "status", "--data-dir", "/d"},
         .env = {},
         .cli = with_command(AdminCommand{AdminStatus{}}, [](Cli& c) { c.data_dir = "/d"; }),
         .locks = {},
         .data_dir_source = ValueSource::command_line},
        {.args = {"admin", "--data-dir=/d", "status"},
         .env = {},
         .cli = with_command(AdminCommand{AdminStatus{}}, [](Cli& c) { c.data_dir = "/d"; }),
         .locks = {},
         .data_dir_source = ValueSource::command_line},
        {.args = {"serve", "--update-check-interval-secs", "0", "--update-version-url", "https://example.com/v"},
         .env = {{"ZEL_GATE_UPDATE_REPOSITORY_URL", "https://example.com/r"}},
         .cli =
             [] {
                 Cli c = with_command(ServeCommand{});
                 // Zero is stored as given, and a later row expects 2678401 to come through
                 // unchanged too. The parser does not reject either value.
                 c.update_check_interval_secs = 0;
                 c.update_version_url = "https://example.com/v";
                 // Comes from the environment while the other two come from options after the
                 // subcommand, so one record can mix both sources.
                 c.update_repository_url = "https://example.com/r";
                 return c;
             }()},
        {.args = {"--update-check-interval-secs", "2678401", "admin", "status"},
         .env = {},
         .cli = with_command(AdminCommand{AdminStatus{}}, [](Cli& c) { c.update_check_interval_secs = 2678401; })},
        {.args = {},
         .env = {{"ZEL_GATE_UPDATE_CHECK_INTERVAL_SECS", "60"}},
         .cli =
             [] {
                 // There is no subcommand here, and the variable must still be read, since this
                 // option is global.
                 Cli c;
                 c.update_check_interval_secs = 60;
                 return c;
             }()},

        // The hidden compatibility flag is accepted anywhere.
        {.args = {"--accept-remote-admin-risk", "serve"},
         .env = {},
         .cli = with_command(ServeCommand{}, [](Cli& c) { c._accept_remote_admin_risk = true; })},
        {.args = {"tls", "reload", "--accept-remote-admin-risk"},
         .env = {},
         .cli = with_command(TlsCommand{TlsReload{}}, [](Cli& c) { c._accept_remote_admin_risk = true; })},
        // --livelogs is global too; the dispatcher refuses it together with a subcommand.
        {.args = {"admin", "status", "--livelogs"},
         .env = {},
         .cli = with_command(AdminCommand{AdminStatus{}}, [](Cli& c) { c.livelogs = true; })},

        // Every subcommand and its arguments.
        {.args = {"admin", "init", "--username", "root", "--password-stdin"},
         .env = {},
         .cli = with_command(AdminCommand{AdminInit{.username = "root", .password_stdin = true}})},
        {.args = {"admin", "init"}, .env = {}, .cli = with_command(AdminCommand{AdminInit{}})},
        {.args = {"admin", "reset-password", "--password-stdin"},
         .env = {},
         .cli = with_command(AdminCommand{AdminResetPassword{.password_stdin = true}})},
        {.args = {"admin", "setup-token"}, .env = {}, .cli = with_command(AdminCommand{AdminSetupToken{}})},
        {.args = {"admin", "logout-all"}, .env = {}, .cli = with_command(AdminCommand{AdminLogoutAll{}})},
        {.args = {"tls", "generate", "--name", "dev", "--hosts", "a.example,b.example", "--hosts", "c.example"},
         .env = {},
         .cli = with_command(TlsCommand{TlsGenerate{.name = "dev", .hosts = {"a.example", "b.example", "c.example"}}})},
        // Empty pieces stay, so the command can refuse them with its own message.
        {.args = {"tls", "generate", "--hosts=a,,b", "--name", "dev"},
         .env = {},
         .cli = with_command(TlsCommand{TlsGenerate{.name = "dev", .hosts = {"a", "", "b"}}})},
        {.args = {"tls", "import", "--name", "site", "--cert", "c.pem", "--key", "k.pem"},
         .env = {},
         .cli = with_command(TlsCommand{TlsImport{.name = "site", .cert = "c.pem", .key = "k.pem"}})},
        {.args = {"tls", "deploy", "--id", "manual-1", "--cert", "/x/fullchain.pem", "--key", "/x/privkey.pem"},
         .env = {},
         .cli = with_command(
             TlsCommand{TlsDeploy{.id = "manual-1", .cert = "/x/fullchain.pem", .key = "/x/privkey.pem"}})},
        {.args = {"config", "reload"}, .env = {}, .cli = with_command(ConfigCommand{ConfigReload{}})},
        {.args = {"config", "apply", "site.json"},
         .env = {},
         .cli = with_command(ConfigCommand{ConfigApply{.file = "site.json", .expected_revision = std::nullopt}})},
        {.args = {"config", "validate", "--", "-odd.json"},
         .env = {},
         .cli = with_command(ConfigCommand{ConfigValidate{.file = "-odd.json"}})},
        // A file named like a sibling subcommand is still the file.
        {.args = {"config", "apply", "get"},
         .env = {},
         .cli = with_command(ConfigCommand{ConfigApply{.file = "get", .expected_revision = std::nullopt}})},
        {.args = {"config", "apply", "--expected-revision", "7", "site.json"},
         .env = {},
         .cli = with_command(ConfigCommand{ConfigApply{.file = "site.json", .expected_revision = 7}})},
    };

    for (const auto& c : cases) {
        // The rows share one loop, so without this label a failure would not tell which argument
        // list caused it.
        SCOPED_TRACE(describe(c.args, c.env));
        auto outcome = parse(c.args, c.env);
        const auto* parsed = std::get_if<Parsed>(&outcome);
        if (!parsed) {
            const auto& exit = std::get<Exit>(outcome);
            // Prints the status and both output texts, because the parser's own message is the
            // quickest way to see why a valid row was refused.
            ADD_FAILURE() << "exit " << exit.status << "\n" << exit.out << exit.err;
            // Goes on with the next row, as there is no parsed record to compare. A fatal
            // assertion would hide the results of the remaining rows.
            continue;
        }
        // Compares the whole record, including the command variant and its options, but on failure
        // says only that it was false. The next two lines repeat two members so that their values
        // are printed.
        EXPECT_TRUE(parsed->cli == c.cli);
        EXPECT_EQ(parsed->cli.data_dir, c.cli.data_dir);
        EXPECT_EQ(parsed->cli.admin_listen, c.cli.admin_listen);
        EXPECT_EQ(parsed->locks.http, c.locks.http);
        EXPECT_EQ(parsed->locks.https, c.locks.https);
        EXPECT_EQ(parsed->locks.admin, c.locks.admin);
        // Tells a default path from one the user gave, even if the two are the same text.
        EXPECT_EQ(parsed->data_dir_source, c.data_dir_source);
    }
}

// Usage errors end with status 2 and name the problem; help and version end with status 0.
struct ExitCase {
    // The rows below are initialised by position, so the order of these members must not change
    // without changing the rows.
    std::vector<std::string> args;
    Env env;
    int status = 2;
    // Matched as a substring. It must not be empty in a row, since an empty text is found in any
    // output.
    std::string contains;  // in standard error for status 2, in standard output for status 0
};

// Checks the outcomes that stop before any command runs. The same loop serves errors and help,
// because the status of a row decides which stream must hold the text and which must stay empty.
TEST(ParseCommandLine, EndsTheProcessForHelpVersionAndUsageErrors) {
    // Number rows sit just past a limit: 65536 is one more than the highest port, and
    // 18446744073709551616 is 2 to the power 64, one more than a 64-bit unsigned integer can hold.
    // An argument that starts with a dash is not taken as a value, so "-1" and "--password-stdin"
    // give a missing value error instead of a bad number or a strange user name. "::1:9090" fails
    // because an IPv6 address needs brackets before a port. "admin" alone prints its help, but
    // with an option after it the error names the missing subcommand.
    const std::vector<ExitCase> cases = {
        // Socket addresses: an IP address and a port, nothing else.
        {{"--admin-listen", "localhost:9090", "admin", "status"},
         {},
         2,
         "error: invalid value 'localhost:9090' for '--admin-listen <ADMIN_LISTEN>': invalid socket address syntax"},
        {{"--admin-listen", "127.0.0.1:65536", "config", "get"},
         {},
         2,
         "invalid value '127.0.0.1:65536' for '--admin-listen <ADMIN_LISTEN>'"},
        {{"--admin-listen", "127.0.0.1", "config", "get"}, {}, 2, "invalid socket address syntax"},
        {{"--admin-listen", "::1:9090", "config", "get"}, {}, 2, "invalid socket address syntax"},
        {{"serve", "--tls-listen", "example.com:443"},
         {},
         2,
         "invalid value 'example.com:443' for '--tls-listen <TLS_LISTEN>': invalid socket address syntax"},
        {{"serve", "--demo-listen", "[::1]"}, {}, 2, "'--demo-listen <DEMO_LISTEN>'"},
        // A bad environment value is refused like the same text on the command line.
        {{"config", "get"},
         {{"ZEL_GATE_ADMIN_LISTEN", "admin.local:9090"}},
         2,
         "invalid value 'admin.local:9090' for '--admin-listen <ADMIN_LISTEN>': invalid socket address syntax"},
        {{"serve"}, {{"ZEL_GATE_PROXY_LISTEN", "127.0.0.1:99999"}}, 2, "'--proxy-listen <PROXY_LISTEN>'"},
        {{"serve"},
         {{"ZEL_GATE_UPDATE_CHECK_INTERVAL_SECS", "soon"}},
         2,
         "invalid value 'soon' for '--update-check-interval-secs <UPDATE_CHECK_INTERVAL_SECS>': invalid digit found "
         "in string"},
        // Numbers: decimal unsigned integers within their type.
        {{"--update-check-interval-secs", "abc", "serve"}, {}, 2, "invalid digit found in string"},
        {{"--update-check-interval-secs", "-1", "serve"},
         {},
         2,
         "a value is required for '--update-check-interval-secs <UPDATE_CHECK_INTERVAL_SECS>' but none was supplied"},
        {{"serve", "--shutdown-timeout-secs", "18446744073709551616"}, {}, 2, "number too large to fit in target type"},
        {{"serve", "--max-connections", ""}, {}, 2, "--max-connections"},
        {{"serve", "--max-inflight", "1.5"}, {}, 2, "invalid digit found in string"},
        // Flags take no value.
        {{"serve", "--demo=false"}, {}, 2, "error:"},
        // Missing and unexpected arguments.
        {{"tls", "generate", "--name", "dev"}, {}, 2, "--hosts"},
        {{"tls", "import", "--name", "a", "--cert", "c.pem"}, {}, 2, "--key"},
        {{"config", "apply"}, {}, 2, "FILE"},
        {{"config", "apply", "--file", "site.json"}, {}, 2, "--file"},
        {{"config", "apply", "a.json", "b.json"}, {}, 2, "b.json"},
        {{"admin", "init", "--username", "--password-stdin"},
         {},
         2,
         "a value is required for '--username <USERNAME>' but none was supplied"},
        {{"serve", "--bogus"}, {}, 2, "--bogus"},
        {{"serve", "token"}, {}, 2, "token"},
        {{"launch"}, {}, 2, "launch"},
        {{"serve", "-p", "1"}, {}, 2, "-p"},
        {{"--admin-listen", "127.0.0.1:9090", "--admin-listen", "127.0.0.1:9091", "config", "get"},
         {},
         2,
         "--admin-listen"},
        // A command that needs a subcommand: alone it prints its help as the error.
        {{"admin"}, {}, 2, "Usage: zel-gate admin"},
        {{"tls"}, {}, 2, "Usage: zel-gate tls"},
        {{"config"}, {}, 2, "Usage: zel-gate config"},
        {{"admin", "--data-dir", "/d"}, {}, 2, "'zel-gate admin' requires a subcommand but one was not provided"},
        {{"help", "nothing"}, {}, 2, "unrecognized subcommand 'nothing'"},
        // Help and version.
        {{"--help"}, {}, 0, "Usage: zel-gate [OPTIONS] [SUBCOMMAND]"},
        {{"-h"}, {}, 0, "Start proxy and local administration listener"},
        {{"help"}, {}, 0, "Usage: zel-gate [OPTIONS] [SUBCOMMAND]"},
        {{"help", "serve"}, {}, 0, "Usage: zel-gate serve [OPTIONS]"},
        {{"serve", "--help"},
         {},
         0,
         "applies to vhosts whose proxy_timeouts set response_header_timeout_seconds to null"},
        {{"help", "admin", "init"}, {}, 0, "Usage: zel-gate admin init"},
        {{"admin", "help", "init"}, {}, 0, "Create the sole administrator"},
        {{"admin", "help"}, {}, 0, "logout-all"},
        {{"tls", "generate", "--help"}, {}, 0, "Usage: zel-gate tls generate"},
        {{"config", "--help"}, {}, 0, "Usage: zel-gate config [OPTIONS] SUBCOMMAND"},
        {{"-V"}, {}, 0, "zel-gate 0.23.3\n"},
        {{"--version"}, {}, 0, "zel-gate 0.23.3\n"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.args, c.env));
        auto outcome = parse(c.args, c.env);
        // The pointer form of the lookup yields null when the arguments parsed normally, which is
        // a failure of this row but must not end the loop.
        const auto* exit = std::get_if<Exit>(&outcome);
        if (!exit) {
            ADD_FAILURE() << "parsed without an exit";
            continue;
        }
        // Checked before the streams, whose expected use below depends on the status the row asks
        // for, not on the one received.
        EXPECT_EQ(exit->status, c.status);
        if (c.status == 0) {
            // Help and version must leave standard error empty, so that their output can be piped
            // or captured without stray text.
            EXPECT_EQ(exit->err, "");
            EXPECT_NE(exit->out.find(c.contains), std::string::npos) << exit->out;
        } else {
            // Errors must leave standard output empty, so a script that reads it never takes an
            // error text for a result.
            EXPECT_EQ(exit->out, "");
            EXPECT_NE(exit->err.find(c.contains), std::string::npos) << exit->err;
            // Holds for every error row, whatever its message: the user is also shown a usage
            // line. For "admin", "tls" and "config" alone, the help text itself supplies it.
            EXPECT_NE(exit->err.find("Usage: zel-gate"), std::string::npos) << exit->err;
        }
    }
}

// The table above only looks for the version as a substring. Comparing the whole output also
// catches text before or after it, and a missing or doubled newline.
TEST(ParseCommandLine, VersionIsExactlyNameAndVersion) {
    auto outcome = parse({"--version"});
    // Refers into outcome, which is why the result is kept in a variable first. If the arguments
    // had parsed normally, std::get would throw and the test would fail.
    const auto& exit = std::get<Exit>(outcome);
    EXPECT_EQ(exit.out, "zel-gate 0.23.3\n");
}

TEST(ParseCommandLine, HelpShowsEnvironmentAndDefaultsButNotTheHiddenFlag) {
    // The text is taken by value because parse returns a temporary. A reference to its member
    // would dangle after this statement.
    const auto root = std::get<Exit>(parse({"--help"})).out;
    EXPECT_NE(root.find("ZEL_GATE_DATA_DIR"), std::string::npos);
    EXPECT_NE(root.find("./data"), std::string::npos);
    EXPECT_NE(root.find("Seconds between release checks. Set to 0 to disable automatic checks"), std::string::npos);
    EXPECT_NE(root.find("0.23.3"), std::string::npos);
    // The flag is still accepted, as the record table shows with "--accept-remote-admin-risk
    // serve"; it must only stay out of the help.
    EXPECT_EQ(root.find("accept-remote-admin-risk"), std::string::npos);
    for (const char* command : {"serve", "token", "admin", "tls", "config"}) {
        // The line break, two spaces and the trailing space pin the word to the start of an
        // indented line. A bare search for "admin" would also succeed on option names such as
        // --admin-listen.
        EXPECT_NE(root.find(std::string("\n  ") + command + " "), std::string::npos) << command;
    }

    // Options of a subcommand are described in its own help, so the listener variables and the
    // serve defaults are looked up here and not in the root text.
    const auto serve = std::get<Exit>(parse({"serve", "--help"})).out;
    // Each text must appear unbroken, so wrapping a line inside one of these phrases fails the
    // test. A changed default needs its entry here changed too: a limit raised from 512 would no
    // longer print "[default: 512]".
    for (const char* text : {"Optional HTTPS listener.", "ZEL_GATE_TLS_LISTEN", "ZEL_GATE_PROXY_LISTEN",
                             "ZEL_GATE_DEMO_LISTEN", "127.0.0.1:8080", "127.0.0.1:9000", "MAX_CONNECTIONS",
                             "[default: 512]", "[default: 256]", "[default: 120]", "[default: 60]", "[default: 300]",
                             "[default: 10]", "Inactivity in either direction; independent of ordinary HTTP bodies",
                             "Permit an administration listener on an unspecified address such as 0.0.0.0"}) {
        // Names the missing text on failure, since the loop variable is the only thing that tells
        // the entries apart.
        EXPECT_NE(serve.find(text), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace cli
