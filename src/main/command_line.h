/*
 * Describes a command line as plain values with no behaviour beyond comparison. `Cli` holds an
 * optional `Command`, whose admin, tls and config alternatives are variants themselves, so a
 * consumer picks the outer alternative first and the inner one next. A record without fields still
 * carries meaning: being the alternative held is the whole request. The defaulted equality on each
 * record also makes the variants, and with them `Cli`, comparable as a whole.
 */
#pragma once
// The records a parsed command line fills: global options in `Cli`, the chosen subcommand in
// `Command`. The listener addresses the user fixed explicitly are `settings::StartupLocks`.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/address.h"

namespace cli {

// The command tree uses the name for its root command and puts the version into the root help
// text.
inline constexpr std::string_view kProgramName = "zel-gate";
inline constexpr std::string_view kVersion = "0.23.3";

// Options of `serve`. The defaults here equal the option defaults of the command tree.
struct ServeOptions {
    // Has no default: empty means that no HTTPS listener was asked for.
    std::optional<net::SocketAddress> tls_listen;
    net::SocketAddress proxy_listen{net::IpAddress::v4(127, 0, 0, 1), 8080};
    bool demo = false;
    net::SocketAddress demo_listen{net::IpAddress::v4(127, 0, 0, 1), 9000};
    // The help text gives 1..4096 for this and `max_inflight`; the type itself does not enforce
    // the range.
    std::size_t max_connections = 512;
    std::size_t max_inflight = 256;
    // This and the other `_secs` fields are whole seconds, as on the command line.
    std::uint64_t upstream_timeout_secs = 120;
    std::uint64_t body_idle_timeout_secs = 60;
    std::uint64_t websocket_idle_timeout_secs = 300;
    std::uint64_t shutdown_timeout_secs = 10;
    bool allow_remote_admin = false;

    friend bool operator==(const ServeOptions&, const ServeOptions&) = default;
};

struct AdminInit {
    // When empty, `init` asks on the terminal, and fails if standard input is not one.
    std::optional<std::string> username;
    bool password_stdin = false;
    friend bool operator==(const AdminInit&, const AdminInit&) = default;
};
struct AdminResetPassword {
    bool password_stdin = false;
    friend bool operator==(const AdminResetPassword&, const AdminResetPassword&) = default;
};
struct AdminSetupToken {
    friend bool operator==(const AdminSetupToken&, const AdminSetupToken&) = default;
};
struct AdminStatus {
    friend bool operator==(const AdminStatus&, const AdminStatus&) = default;
};
struct AdminLogoutAll {
    friend bool operator==(const AdminLogoutAll&, const AdminLogoutAll&) = default;
};
using AdminCommand = std::variant<AdminInit, AdminResetPassword, AdminSetupToken, AdminStatus, AdminLogoutAll>;

struct TlsGenerate {
    std::string name;
    // One element per name of the comma-separated `--hosts` value.
    std::vector<std::string> hosts;
    friend bool operator==(const TlsGenerate&, const TlsGenerate&) = default;
};
struct TlsImport {
    std::string name;
    std::filesystem::path cert;
    std::filesystem::path key;
    friend bool operator==(const TlsImport&, const TlsImport&) = default;
};
struct TlsDeploy {
    // Names a certificate that already exists in the configuration, unlike the `name` of generate
    // and import, which names a new pair.
    std::string id;
    std::filesystem::path cert;
    std::filesystem::path key;
    friend bool operator==(const TlsDeploy&, const TlsDeploy&) = default;
};
struct TlsReload {
    friend bool operator==(const TlsReload&, const TlsReload&) = default;
};
using TlsCommand = std::variant<TlsGenerate, TlsImport, TlsDeploy, TlsReload>;

struct ConfigGet {
    friend bool operator==(const ConfigGet&, const ConfigGet&) = default;
};
struct ConfigReload {
    friend bool operator==(const ConfigReload&, const ConfigReload&) = default;
};
struct ConfigApply {
    std::filesystem::path file;
    // The revision the file was based on; none: the revision read just before the replacement.
    std::optional<std::uint64_t> expected_revision;
    friend bool operator==(const ConfigApply&, const ConfigApply&) = default;
};
struct ConfigValidate {
    std::filesystem::path file;
    friend bool operator==(const ConfigValidate&, const ConfigValidate&) = default;
};
using ConfigCommand = std::variant<ConfigGet, ConfigReload, ConfigApply, ConfigValidate>;

struct ServeCommand {
    ServeOptions options;
    friend bool operator==(const ServeCommand&, const ServeCommand&) = default;
};
struct TokenCommand {
    friend bool operator==(const TokenCommand&, const TokenCommand&) = default;
};
using Command = std::variant<ServeCommand, TokenCommand, AdminCommand, TlsCommand, ConfigCommand>;

struct Cli {
    // The defaults of this field and `admin_listen` are repeated as text in the command tree and
    // must be changed in both places.
    std::filesystem::path data_dir = "./data";
    net::SocketAddress admin_listen{net::IpAddress::v4(127, 0, 0, 1), 9090};
    std::optional<std::string> update_repository_url;
    std::optional<std::string> update_version_url;
    // None means the option was not given, which differs from 0: that turns automatic checks off.
    std::optional<std::uint64_t> update_check_interval_secs;
    bool _accept_remote_admin_risk = false;  // accepted for old service units; has no effect
    // A mode of its own, without a subcommand; when set, `application` does not treat the
    // invocation as a server even if serve is named.
    bool livelogs = false;
    std::optional<Command> command;

    friend bool operator==(const Cli&, const Cli&) = default;
};

}  // namespace cli
