/*
 * Turns the generic parse result, values looked up by string id, into the typed records that
 * dispatch works on. The conversion walks down the matches: global options come from the root, the
 * subcommand name picks a builder, and admin, tls and config descend one level further. The first
 * lookup that fails ends the conversion with its error. A separate pass over the same matches
 * records which listen addresses were set explicitly, something the typed records no longer show.
 */
#include "main/from_matches.h"

#include <filesystem>

namespace cli {
namespace {

base::Result<std::filesystem::path> required_path(const ArgMatches& m, std::string_view id) {
    return std::filesystem::path(ZG_TRY(m.required<std::string>(id)));
}

// Yields a borrowed pointer to the nested matches, still owned by m, so it must not outlive m. A
// name without nested matches is treated like no subcommand at all.
base::Result<const ArgMatches*> chosen_subcommand(const ArgMatches& m) {
    if (m.subcommand_name.empty() || !m.subcommand) {
        return base::fail("a subcommand is required but one was not provided");
    }
    return m.subcommand.get();
}

base::Error unrecognized(std::string_view name) {
    return base::Error::format("the subcommand '{}' wasn't recognized", name);
}

// The ids must equal the ArgSpec ids in the command tree, and the requested types must fit their
// kinds; the compiler checks neither, so a rename has to be made in both places.
base::Result<ServeOptions> serve_options(const ArgMatches& m) {
    ServeOptions out;
    // Read with get rather than required because this listener is optional: without a value the
    // field stays empty.
    out.tls_listen = ZG_TRY(m.get<net::SocketAddress>("tls_listen"));
    out.proxy_listen = ZG_TRY(m.required<net::SocketAddress>("proxy_listen"));
    out.demo = ZG_TRY(m.required<bool>("demo"));
    out.demo_listen = ZG_TRY(m.required<net::SocketAddress>("demo_listen"));
    out.max_connections = ZG_TRY(m.required<std::uint64_t>("max_connections"));
    out.max_inflight = ZG_TRY(m.required<std::uint64_t>("max_inflight"));
    out.upstream_timeout_secs = ZG_TRY(m.required<std::uint64_t>("upstream_timeout_secs"));
    out.body_idle_timeout_secs = ZG_TRY(m.required<std::uint64_t>("body_idle_timeout_secs"));
    out.websocket_idle_timeout_secs = ZG_TRY(m.required<std::uint64_t>("websocket_idle_timeout_secs"));
    out.shutdown_timeout_secs = ZG_TRY(m.required<std::uint64_t>("shutdown_timeout_secs"));
    out.allow_remote_admin = ZG_TRY(m.required<bool>("allow_remote_admin"));
    return out;
}

base::Result<AdminCommand> admin_command(const ArgMatches& m) {
    const ArgMatches& sub = *ZG_TRY(chosen_subcommand(m));
    // The name is stored in the parent's matches, while the arguments of that subcommand are in
    // sub.
    const std::string& name = m.subcommand_name;
    if (name == "init") {
        AdminInit init;
        init.username = ZG_TRY(sub.get<std::string>("username"));
        init.password_stdin = ZG_TRY(sub.required<bool>("password_stdin"));
        return init;
    }
    if (name == "reset-password") {
        AdminResetPassword reset;
        reset.password_stdin = ZG_TRY(sub.required<bool>("password_stdin"));
        return reset;
    }
    if (name == "setup-token") return AdminSetupToken{};
    if (name == "status") return AdminStatus{};
    if (name == "logout-all") return AdminLogoutAll{};
    // Reached when the command tree offers a name that has no branch above, so a new subcommand
    // needs an entry in both.
    return std::unexpected(unrecognized(name));
}

base::Result<TlsCommand> tls_command(const ArgMatches& m) {
    const ArgMatches& sub = *ZG_TRY(chosen_subcommand(m));
    const std::string& name = m.subcommand_name;
    if (name == "generate") {
        TlsGenerate generate;
        generate.name = ZG_TRY(sub.required<std::string>("name"));
        generate.hosts = ZG_TRY(sub.required<std::vector<std::string>>("hosts"));
        return generate;
    }
    if (name == "import") {
        TlsImport imported;
        imported.name = ZG_TRY(sub.required<std::string>("name"));
        imported.cert = ZG_TRY(required_path(sub, "cert"));
        imported.key = ZG_TRY(required_path(sub, "key"));
        return imported;
    }
    if (name == "deploy") {
        TlsDeploy deploy;
        deploy.id = ZG_TRY(sub.required<std::string>("id"));
        deploy.cert = ZG_TRY(required_path(sub, "cert"));
        deploy.key = ZG_TRY(required_path(sub, "key"));
        return deploy;
    }
    if (name == "reload") return TlsReload{};
    return std::unexpected(unrecognized(name));
}

base::Result<ConfigCommand> config_command(const ArgMatches& m) {
    const ArgMatches& sub = *ZG_TRY(chosen_subcommand(m));
    const std::string& name = m.subcommand_name;
    if (name == "get") return ConfigGet{};
    if (name == "reload") return ConfigReload{};
    if (name == "apply") {
        auto file = ZG_TRY(required_path(sub, "file"));
        // Stays empty when not given, and config apply then sends the revision it has just
        // fetched. With 7 given and the server at 9, 7 is what gets sent.
        auto expected = ZG_TRY(sub.get<std::uint64_t>("expected_revision"));
        return ConfigApply{.file = std::move(file), .expected_revision = expected};
    }
    if (name == "validate") {
        auto file = ZG_TRY(required_path(sub, "file"));
        return ConfigValidate{.file = std::move(file)};
    }
    return std::unexpected(unrecognized(name));
}

// An empty optional inside a successful result means that no subcommand was given, which is no
// error at this level: dispatch accepts it together with --livelogs and rejects it otherwise.
base::Result<std::optional<Command>> command(const ArgMatches& root) {
    if (root.subcommand_name.empty()) return std::optional<Command>();
    const ArgMatches& sub = *ZG_TRY(chosen_subcommand(root));
    const std::string& name = root.subcommand_name;
    if (name == "serve") {
        auto options = ZG_TRY(serve_options(sub));
        return std::optional<Command>(ServeCommand{.options = std::move(options)});
    }
    if (name == "token") return std::optional<Command>(TokenCommand{});
    if (name == "admin") {
        auto admin = ZG_TRY(admin_command(sub));
        // Command holds the whole admin group as one alternative, itself a choice among the admin
        // commands; tls and config nest in the same way.
        return std::optional<Command>(std::move(admin));
    }
    if (name == "tls") {
        auto tls = ZG_TRY(tls_command(sub));
        return std::optional<Command>(std::move(tls));
    }
    if (name == "config") {
        auto config = ZG_TRY(config_command(sub));
        return std::optional<Command>(std::move(config));
    }
    return std::unexpected(unrecognized(name));
}

// Tells a chosen address from a default one by its source, not by its value: typing out the
// default address still counts as explicit, while leaving the option away gives nullopt. An absent
// argument, or one holding another type, also gives nullopt rather than an error.
std::optional<net::SocketAddress> explicit_address(const ArgMatches& m, std::string_view id) {
    const MatchedArg* arg = m.find(id);
    if (!arg || arg->source == ValueSource::default_value) return std::nullopt;
    if (const auto* address = std::get_if<net::SocketAddress>(&arg->value)) return *address;
    return std::nullopt;
}

}  // namespace

base::Result<Cli> cli_from_matches(const ArgMatches& root) {
    Cli out;
    out.data_dir = ZG_TRY(required_path(root, "data_dir"));
    out.admin_listen = ZG_TRY(root.required<net::SocketAddress>("admin_listen"));
    out.update_repository_url = ZG_TRY(root.get<std::string>("update_repository_url"));
    out.update_version_url = ZG_TRY(root.get<std::string>("update_version_url"));
    out.update_check_interval_secs = ZG_TRY(root.get<std::uint64_t>("update_check_interval_secs"));
    out._accept_remote_admin_risk = ZG_TRY(root.required<bool>("_accept_remote_admin_risk"));
    out.livelogs = ZG_TRY(root.required<bool>("livelogs"));
    out.command = ZG_TRY(command(root));
    return out;
}

// Must be given the same root matches as cli_from_matches, since the Cli record keeps addresses
// without their source. It cannot fail; an address that was not set explicitly just leaves its
// lock empty.
settings::StartupLocks startup_locks(const ArgMatches& root) {
    settings::StartupLocks locks;
    locks.admin = explicit_address(root, "admin_listen");
    // The proxy and TLS addresses are arguments of serve and so sit in its nested matches; for
    // other commands both locks stay empty, and only the admin address, a global option, can be
    // locked.
    if (root.subcommand_name == "serve" && root.subcommand) {
        locks.http = explicit_address(*root.subcommand, "proxy_listen");
        locks.https = explicit_address(*root.subcommand, "tls_listen");
    }
    return locks;
}

}  // namespace cli
