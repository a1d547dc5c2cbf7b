#include "main/config_command.h"

#include <boost/json.hpp>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/utf8.h"
#include "config/compile.h"
#include "config/validation_services.h"
#include "main/local_admin_client.h"
#include "main/read_config_file.h"
#include "model/config/envelope.h"
#include "model/config/validation_policy.h"
#include "tls/compile.h"
#include "upstream/builder.h"

namespace cli {
namespace {

constexpr std::string_view kValid = "Configuration valid. No database or runtime changes made.\n";

// A variable that is set and holds valid UTF-8; anything else counts as unset.
std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !base::valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

base::Result<net::SocketAddress> socket_address(std::string_view text) {
    auto parsed = net::parse_socket_address(text);
    if (!parsed) return base::fail(std::string(net::kInvalidSocketAddress));
    return *parsed;
}

// The start-up context an offline check stands in for: the listen addresses a `serve` started
// from this environment would use, and the data directory's certificates when it has any.
base::Result<config::ValidationPolicy> offline_policy(const std::filesystem::path& data_dir,
                                                      const net::SocketAddress& admin_listen) {
    config::ValidationPolicy policy;
    policy.admin_listen = admin_listen;
    policy.proxy_listen = ZG_TRY(socket_address(environment_text("ZEL_GATE_PROXY_LISTEN").value_or("127.0.0.1:8080")));
    if (auto tls = environment_text("ZEL_GATE_TLS_LISTEN"); tls && !tls->empty()) {
        policy.tls_listen = ZG_TRY(socket_address(*tls));
    }
    std::error_code ec;
    if (std::filesystem::is_directory(data_dir / "certs", ec)) policy.certificate_dir = data_dir / "certs";
    return policy;
}

// The offline verdict on a document, on the blocking pool: the compilation a server applies to
// a submitted document, from revision 0 with no active snapshot, no Docker-generated vhosts and
// no bound listeners. The snapshot is discarded; pools and counters are stand-ins, while backend
// address policies (allowlists, loops into our own listeners) and the certificate store are the
// real ones: the data directory's pairs are loaded and checked (nothing is written, so a missing
// default pair is not created and not required). No worker keeps idle connections.
base::Status compile_offline(config::Config document, const config::ValidationPolicy& policy) {
    const config::ValidationOnlyServices stand_ins;
    const upstream::Builder backends(0);
    const tls::Builder certificates(tls::CompileOptions{.default_pair_optional = true});
    config::CompileServices services = stand_ins.services();
    services.upstream = &backends;
    services.tls = &certificates;
    const config::StartupAddresses startup{policy.proxy_listen, policy.tls_listen};
    auto snapshot = config::compile_with_active(std::move(document), 0, policy, startup, nullptr, {}, services);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    return {};
}

boost::asio::awaitable<base::Status> validate(const std::filesystem::path& file, const std::filesystem::path& data_dir,
                                              const net::SocketAddress& admin_listen, base::BlockingPool& pool) {
    ZG_CO_TRY(config::Config document, co_await read_config_file(file, pool));
    ZG_CO_TRY(const config::ValidationPolicy policy, offline_policy(data_dir, admin_listen));
    // Pointers only: the callable must be trivially copyable (see read_config_file).
    config::Config* checked = &document;
    const config::ValidationPolicy* context = &policy;
    base::Status verdict =
        co_await pool.run([checked, context] { return compile_offline(std::move(*checked), *context); });
    if (!verdict) co_return verdict;
    std::cout << kValid << std::flush;
    co_return base::Status{};
}

base::Result<config::Envelope> envelope_of(std::string_view text) {
    auto envelope = config::Envelope::deserialize(text);
    if (!envelope) return base::fail(envelope.error().text());
    return std::move(*envelope);
}

// The body of a whole-document replacement: members in key order, no white space.
std::string replace_body(const config::Config& document, std::uint64_t expected_revision) {
    boost::json::object body;
    body["config"] = document.serialize_value();
    body["expected_revision"] = expected_revision;
    return boost::json::serialize(body);
}

// GET, then (for reload and apply) PUT of the same or the file's document; the last reply.
boost::asio::awaitable<base::Result<std::string>> online_calls(const ConfigCommand& command, base::BlockingPool& pool,
                                                               const LocalAdminClient& client,
                                                               const db::SessionToken& session) {
    ZG_CO_TRY(std::string current, co_await client.api(session, http::MethodKind::get, "/api/config", std::nullopt));
    if (std::holds_alternative<ConfigGet>(command)) co_return current;
    ZG_CO_TRY(config::Envelope envelope, envelope_of(current));
    std::string body;
    if (const auto* apply = std::get_if<ConfigApply>(&command)) {
        ZG_CO_TRY(const config::Config document, co_await read_config_file(apply->file, pool));
        body = replace_body(document, apply->expected_revision.value_or(envelope.revision));
    } else {
        body = replace_body(envelope.config, envelope.revision);
    }
    co_return co_await client.api(session, http::MethodKind::put, "/api/config", std::move(body));
}

boost::asio::awaitable<base::Status> online(const ConfigCommand& command, const std::filesystem::path& data_dir,
                                            const net::SocketAddress& admin_listen, base::BlockingPool& pool) {
    auto calls = [&command, &pool](const LocalAdminClient& client, const db::SessionToken& session) {
        return online_calls(command, pool, client, session);
    };
    ZG_CO_TRY(const std::string reply, co_await run_cli_session(data_dir, admin_listen, pool, calls));
    ZG_CO_TRY(const config::Envelope envelope, envelope_of(reply));
    if (std::holds_alternative<ConfigGet>(command)) {
        std::cerr << "Revision " << envelope.revision << ".\n" << std::flush;
        std::cout << envelope.config.serialize_pretty() << "\n" << std::flush;
    } else if (std::holds_alternative<ConfigReload>(command)) {
        std::cout << "Reloaded configuration and certificates at revision " << envelope.revision << ".\n" << std::flush;
    } else {
        std::cout << "Saved revision " << envelope.revision
                  << ". Routing/pool policies are live; listener or ALPN changes require a restart (see "
                     "/api/status).\n"
                  << std::flush;
    }
    co_return base::Status{};
}

}  // namespace

boost::asio::awaitable<base::Status> config_command(ConfigCommand command, std::filesystem::path data_dir,
                                                    net::SocketAddress admin_listen, base::BlockingPool& pool) {
    if (const auto* check = std::get_if<ConfigValidate>(&command)) {
        co_return co_await validate(check->file, data_dir, admin_listen, pool);
    }
    co_return co_await online(command, data_dir, admin_listen, pool);
}

}  // namespace cli
