#include "main/live_logs_command.h"

#include <system_error>
#include <utility>

#include "base/files.h"
#include "db/store.h"
#include "main/live_log_console.h"
#include "main/local_admin_client.h"
#include "model/config/document.h"
#include "main/open_store.h"

namespace cli {

namespace {

boost::asio::awaitable<base::Status> with_store(const db::Store& store, const std::filesystem::path& data_dir,
                                                const net::SocketAddress& admin_listen, base::BlockingPool& pool) {
    ZG_CO_TRY(const bool tls, co_await stored_admin_tls(store));
    ZG_CO_TRY(const LocalAdminClient client, co_await LocalAdminClient::connect(data_dir, admin_listen, tls, pool));
    co_return co_await run_live_log_console(store, client);
}

}  // namespace

boost::asio::awaitable<base::Status> live_logs_command(std::filesystem::path data_dir, net::SocketAddress admin_listen,
                                                       base::BlockingPool& pool) {
    if (!loopback_admin_address(admin_listen)) {
        co_return base::fail("--livelogs requires the local loopback administration listener");
    }
    // A missing data directory is refused as it is, never created.
    std::error_code ec;
    if (!std::filesystem::exists(data_dir, ec))
        co_return base::fail("database does not exist; start zel-gate serve first");
    if (base::Status prepared = base::files::prepare_directory(data_dir); !prepared) {
        co_return base::fail(std::move(prepared.error()));
    }
    const std::filesystem::path database = data_dir / "config.sqlite3";
    if (!std::filesystem::is_regular_file(database, ec)) {
        co_return base::fail("database does not exist; start zel-gate serve first");
    }
    auto checked = base::files::prepare_database(database);
    if (!checked) {
        co_return base::fail(std::move(checked.error()));
    }
    ZG_CO_TRY(const db::Store store,
              co_await open_store(pool, database, config::Config::default_document().serialize(), *checked));
    base::Status outcome = co_await with_store(store, data_dir, admin_listen, pool);
    co_await store.close();
    co_return outcome;
}

}  // namespace cli
