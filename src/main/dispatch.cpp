/*
 * Routes a parsed command line to one command coroutine and passes its status back. Usage
 * conflicts are settled first, so past those checks exactly one of livelogs mode or a subcommand
 * is set. The chosen branch then awaits its handler with the shared blocking pool and the global
 * options that handler needs.
 */
#include "main/dispatch.h"

#include "main/admin_command.h"
#include "main/config_command.h"
#include "main/live_logs_command.h"
#include "main/livelogs_data_dir.h"
#include "main/serve_command.h"
#include "main/tls_command.h"
#include "update_check/config.h"

namespace cli {

boost::asio::awaitable<base::Status> dispatch(Parsed parsed, base::BlockingPool& pool) {
    // Refers into the by-value parameter, which lives in the coroutine frame, so it stays valid
    // across the awaits below.
    const Cli& cli = parsed.cli;
    if (cli.livelogs && cli.command) co_return base::fail("--livelogs cannot be combined with a subcommand");
    if (cli.livelogs) {
        co_return co_await live_logs_command(livelogs_data_dir(cli.data_dir, parsed.data_dir_source), cli.admin_listen,
                                             pool);
    }
    if (!cli.command) co_return base::fail("a subcommand is required (or use --livelogs)");

    const Command& command = *cli.command;
    if (const auto* serve = std::get_if<ServeCommand>(&command)) {
        ZG_CO_TRY(const auto defaults, update_check::Config::embedded());
        ZG_CO_TRY(auto update_check, defaults.with_overrides(cli.update_repository_url, cli.update_version_url,
                                                             cli.update_check_interval_secs));
        co_return co_await run(cli.data_dir, std::move(update_check), cli.admin_listen, serve->options, parsed.locks,
                               pool);
    }
    if (std::holds_alternative<TokenCommand>(command)) {
        co_return co_await admin_command(cli.data_dir, AdminSetupToken{}, pool);
    }
    if (const auto* admin = std::get_if<AdminCommand>(&command)) {
        co_return co_await admin_command(cli.data_dir, *admin, pool);
    }
    if (const auto* tls = std::get_if<TlsCommand>(&command)) {
        co_return co_await tls_command(*tls, cli.data_dir, cli.admin_listen, pool);
    }
    // The remaining alternative has no test of its own: a new one added to Command without a
    // branch above would make std::get throw std::bad_variant_access here.
    const auto& config = std::get<ConfigCommand>(command);
    co_return co_await config_command(config, cli.data_dir, cli.admin_listen, pool);
}

}  // namespace cli
