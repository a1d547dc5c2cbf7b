/*
 * Builds the description of the whole command line: a root with the global options and, below it,
 * serve, token and the admin, tls and config groups. Small builders create an argument or command,
 * and the `with_` wrappers each fill in one more field and hand the spec on, so a declaration
 * reads as nested calls. `command_tree` assembles everything once and returns that one constant
 * tree. Nothing is parsed here; defaults are stored as text beside the value kind.
 */
#include "main/command_tree.h"

#include <fmt/format.h>

#include "main/command_line.h"

namespace cli {
namespace {

// A flag has no value name and no default text; giving it is the whole information. `display_name`
// relies on the kind to show it without a placeholder.
ArgSpec flag(std::string id, std::string long_name, std::string help = {}) {
    ArgSpec arg;
    arg.id = std::move(id);
    arg.long_name = std::move(long_name);
    arg.kind = ValueKind::flag;
    arg.help = std::move(help);
    return arg;
}

// Starts as an optional argument without help, environment variable or default; the wrappers below
// add those. An empty long name makes it positional, as in `positional_file`.
ArgSpec value(std::string id, std::string long_name, std::string value_name, ValueKind kind) {
    ArgSpec arg;
    arg.id = std::move(id);
    arg.long_name = std::move(long_name);
    arg.value_name = std::move(value_name);
    arg.kind = kind;
    return arg;
}

// Takes the spec by value and returns it, as the other wrappers do, so calls can be nested
// directly in an initializer list. Each wrapper sets a different field, so their nesting order
// does not matter.
ArgSpec with_env(ArgSpec arg, std::string env) {
    arg.env = std::move(env);
    return arg;
}

ArgSpec with_default(ArgSpec arg, std::string text) {
    arg.default_text = std::move(text);
    return arg;
}

ArgSpec with_help(ArgSpec arg, std::string help) {
    arg.help = std::move(help);
    return arg;
}

// For arguments the command cannot do without. Combining it with a default would contradict
// itself, and no declaration here does so.
ArgSpec required(ArgSpec arg) {
    arg.required = true;
    return arg;
}

// Shared by `config apply` and `config validate`. With no long name, the value name FILE is what
// the user sees.
ArgSpec positional_file() { return required(value("file", "", "FILE", ValueKind::path)); }

CommandSpec command(std::string name, std::string help, std::vector<ArgSpec> args = {}) {
    CommandSpec spec;
    spec.name = std::move(name);
    spec.help = std::move(help);
    spec.args = std::move(args);
    return spec;
}

// A command that only groups subcommands and cannot run by itself.
CommandSpec group(std::string name, std::string help, std::vector<CommandSpec> subcommands) {
    // Passes no arguments, so a group has no options of its own; they belong to its subcommands.
    CommandSpec spec = command(std::move(name), std::move(help));
    spec.subcommands = std::move(subcommands);
    spec.subcommand_required = true;
    return spec;
}

// The ids equal the field names of `Cli`, so renaming one side means looking at the other. The
// three update options have no default, matching the optional fields there: leaving them out
// differs from any value the user could give.
std::vector<ArgSpec> global_options() {
    // Built as a named variable because `hidden` has no wrapper and must be set by assignment
    // before the spec joins the list.
    ArgSpec accept_risk = flag("_accept_remote_admin_risk", "--accept-remote-admin-risk",
                               "Deprecated compatibility no-op kept so older systemd units continue to start");
    accept_risk.hidden = true;
    return {
        with_help(
            with_default(with_env(value("data_dir", "--data-dir", "DATA_DIR", ValueKind::path), "ZEL_GATE_DATA_DIR"),
                         "./data"),
            "Private directory (mode 700) holding the store, certificates, GeoIP tables and setup token"),
        with_help(
            with_default(with_env(value("admin_listen", "--admin-listen", "ADMIN_LISTEN", ValueKind::socket_address),
                                  "ZEL_GATE_ADMIN_LISTEN"),
                         "127.0.0.1:9090"),
            "Administration listener (panel and API) that serve binds; --livelogs, tls deploy/reload and "
            "config get/apply/reload connect to it, so give them the same address when it is not the default"),
        with_help(with_env(value("update_repository_url", "--update-repository-url", "UPDATE_REPOSITORY_URL",
                                 ValueKind::text),
                           "ZEL_GATE_UPDATE_REPOSITORY_URL"),
                  "Release page shown next to a newer version in the administration status"),
        with_help(with_env(value("update_version_url", "--update-version-url", "UPDATE_VERSION_URL", ValueKind::text),
                           "ZEL_GATE_UPDATE_VERSION_URL"),
                  "Package manifest whose [package] version the release check reads"),
        with_help(with_env(value("update_check_interval_secs", "--update-check-interval-secs",
                                 "UPDATE_CHECK_INTERVAL_SECS", ValueKind::u64),
                           "ZEL_GATE_UPDATE_CHECK_INTERVAL_SECS"),
                  "Seconds between release checks. Set to 0 to disable automatic checks"),
        std::move(accept_risk),
        flag("livelogs", "--livelogs",
             "Open an interactive live view of the requests of all vhosts from the running serve (on this machine, "
             "through the administration listener given by --admin-listen)"),
    };
}

// The ids equal the field names of `ServeOptions`, and each default is written twice: as text here
// and as a typed value there. Changing the 512 of `--max-connections`, for example, means changing
// both. The three listener addresses can also come from the environment; limits, timeouts and
// flags have no variable. Ranges such as 1..4096 appear in the help text alone, as a spec built
// here carries no bounds.
std::vector<ArgSpec> serve_options() {
    return {
        with_help(with_env(value("tls_listen", "--tls-listen", "TLS_LISTEN", ValueKind::socket_address),
                           "ZEL_GATE_TLS_LISTEN"),
                  "Optional HTTPS listener."),
        with_default(with_env(value("proxy_listen", "--proxy-listen", "PROXY_LISTEN", ValueKind::socket_address),
                              "ZEL_GATE_PROXY_LISTEN"),
                     "127.0.0.1:8080"),
        flag("demo", "--demo",
             "Seed a fresh data directory with the demonstration vhost and run the demo backend on --demo-listen"),
        with_default(with_env(value("demo_listen", "--demo-listen", "DEMO_LISTEN", ValueKind::socket_address),
                              "ZEL_GATE_DEMO_LISTEN"),
                     "127.0.0.1:9000"),
        with_help(
            with_default(value("max_connections", "--max-connections", "MAX_CONNECTIONS", ValueKind::usize), "512"),
            "Open client connections allowed at once over all public listeners (1..4096); further "
            "connections are closed at accept"),
        with_help(with_default(value("max_inflight", "--max-inflight", "MAX_INFLIGHT", ValueKind::usize), "256"),
                  "Requests processed at once (1..4096); beyond it requests are answered 503"),
        with_help(with_default(value("upstream_timeout_secs", "--upstream-timeout-secs", "UPSTREAM_TIMEOUT_SECS",
                                     ValueKind::u64),
                               "120"),
                  "Includes upload time until upstream response headers arrive; applies to vhosts whose "
                  "proxy_timeouts set response_header_timeout_seconds to null (a vhost without "
                  "proxy_timeouts waits 120 s)"),
        with_help(with_default(value("body_idle_timeout_secs", "--body-idle-timeout-secs", "BODY_IDLE_TIMEOUT_SECS",
                                     ValueKind::u64),
                               "60"),
                  "Longest pause while a request or response body is being transferred before the exchange is "
                  "abandoned"),
        with_help(with_default(value("websocket_idle_timeout_secs", "--websocket-idle-timeout-secs",
                                     "WEBSOCKET_IDLE_TIMEOUT_SECS", ValueKind::u64),
                               "300"),
                  "Inactivity in either direction; independent of ordinary HTTP bodies"),
        with_help(with_default(value("shutdown_timeout_secs", "--shutdown-timeout-secs", "SHUTDOWN_TIMEOUT_SECS",
                                     ValueKind::u64),
                               "10"),
                  "How long open connections may finish their requests after a stop signal"),
        flag("allow_remote_admin", "--allow-remote-admin",
             "Permit an administration listener on an unspecified address such as 0.0.0.0"),
    };
}

// Unrelated to the coroutine of the same name that runs these commands; the anonymous namespace
// keeps this builder local. The five subcommands correspond to the five alternatives of
// `AdminCommand`, so adding one here also calls for an alternative and a branch that executes it.
// The password itself has no option: `--password-stdin` merely selects where it is read from.
CommandSpec admin_command() {
    return group(
        "admin", "Local administrator setup, password recovery and session management",
        {
            command("init", "Create the sole administrator. Requires ownership of the private data directory",
                    {with_help(value("username", "--username", "USERNAME", ValueKind::text),
                               "Administrator name; asked for on the terminal when left out"),
                     flag("password_stdin", "--password-stdin",
                          "Read the password (at least 12 characters) from the first line of standard input "
                          "instead of prompting")}),
            command("reset-password", "Replace the administrator password and revoke all sessions, online or offline",
                    {flag("password_stdin", "--password-stdin",
                          "Read the new password from the first line of standard input instead of "
                          "prompting")}),
            command("setup-token",
                    "Generate or print the one-time setup capability, only before an administrator exists"),
            command("status", "Report whether administrator setup is complete (no credentials printed)"),
            command("logout-all", "Revoke all browser/CLI sessions without changing the password"),
        });
}

CommandSpec tls_command() {
    return group(
        "tls", "Manage local certificate files and hot-reload certificate bindings",
        {
            command("generate", "Generate a self-signed development certificate. Existing files are never overwritten",
                    {with_help(required(value("name", "--name", "NAME", ValueKind::text)),
                               "Pair name: writes certs/NAME.pem and certs/NAME.key in the data directory; "
                               "the certificate id to bind in the configuration"),
                     with_help(required(value("hosts", "--hosts", "HOSTS", ValueKind::comma_list)),
                               "Comma-separated names the certificate covers, 1..32 host names or IP "
                               "addresses (for example localhost,app.test,127.0.0.1)")}),
            command("import", "Import a matching PEM certificate/key pair under a new name",
                    {with_help(required(value("name", "--name", "NAME", ValueKind::text)),
                               "Pair name: copies to certs/NAME.pem and certs/NAME.key in the data "
                               "directory"),
                     with_help(required(value("cert", "--cert", "CERT", ValueKind::path)),
                               "PEM certificate file (leaf first, then its chain)"),
                     with_help(required(value("key", "--key", "KEY", ValueKind::path)),
                               "PEM private key file matching the certificate")}),
            command("deploy",
                    "Stage an externally issued pair (for example Certbot) and atomically switch an existing "
                    "manual certificate id to it through the running API",
                    {with_help(required(value("id", "--id", "ID", ValueKind::text)),
                               "Id of an existing manual certificate of the configuration's tls section"),
                     with_help(required(value("cert", "--cert", "CERT", ValueKind::path)),
                               "PEM certificate file (leaf first, then its chain)"),
                     with_help(required(value("key", "--key", "KEY", ValueKind::path)),
                               "PEM private key file matching the certificate")}),
            command("reload", "Reload configured certificate files without restarting listeners"),
        });
}

// Mirrors the alternatives of `ConfigCommand`. The revision of apply stays optional because
// `ConfigApply` gives its absence a meaning of its own. With it, the user guards against
// overwriting another change: if the stored revision has moved from 7 to 8, an apply that expects
// 7 is refused.
CommandSpec config_command() {
    return group(
        "config", "Read or replace configuration through the running admin API",
        {
            command("get", "Print desired configuration as JSON (suitable for `config apply`)"),
            command("reload", "Revalidate and hot-publish the current configuration and certificate files"),
            command("apply", "Atomically validate, save and apply a full configuration document",
                    {positional_file(),
                     with_help(value("expected_revision", "--expected-revision", "REVISION", ValueKind::u64),
                               "Refuse the change unless the stored revision still equals REVISION (as "
                               "`config get` reports it)")}),
            command("validate", "Validate JSON, ACLs, headers and backend policy without changing the database",
                    {positional_file()}),
        });
}

// What `serve --help` says about stopping the server.
constexpr std::string_view kServeStopHelp =
    "SIGINT (Ctrl+C), SIGTERM and SIGHUP stop the server gracefully: open connections drain for at most "
    "--shutdown-timeout-secs, the hot cache is flushed to disk, and the exit status is 0. A stop signal during "
    "the start waits until the server runs, then stops it the same way. A further signal during the stop changes "
    "nothing: the stop runs to its end.";

// The root is made with `command`, not `group`, so it does not demand a subcommand; `--livelogs`
// works without one.
CommandSpec build_tree() {
    CommandSpec root =
        command(std::string(kProgramName),
                fmt::format("ZelGate independent reverse proxy and edge server {}", kVersion), global_options());
    // Kept in a variable first because the footer is added after construction; the other commands
    // have none and go straight into the list.
    CommandSpec serve = command("serve", "Start proxy and local administration listener", serve_options());
    serve.footer = std::string(kServeStopHelp);
    root.subcommands = {
        std::move(serve), command("token", "Compatibility alias for `admin setup-token`; never an API access token"),
        admin_command(),  tls_command(),
        config_command(),
    };
    return root;
}

}  // namespace

// The tree is built on the first call, and C++ makes that initialization happen once even with
// several threads calling. The reference stays valid until static objects are destroyed at exit,
// so callers may keep pointers to specs inside it.
const CommandSpec& command_tree() {
    static const CommandSpec tree = build_tree();
    return tree;
}

// Gives the form used to show an argument to the user: "FILE" for a positional, "--demo" for a
// flag and "--cert <CERT>" for an option with a value. The order of the tests matters: a
// positional has no long name to print, and a flag reaching the last line would come out as
// "--demo <>".
std::string display_name(const ArgSpec& arg) {
    if (arg.long_name.empty()) return arg.value_name;
    if (arg.kind == ValueKind::flag) return arg.long_name;
    return fmt::format("{} <{}>", arg.long_name, arg.value_name);
}

}  // namespace cli
