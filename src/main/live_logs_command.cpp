/*
 * Runs the live console from start to end: checks the address, opens the store, connects a client
 * by the stored TLS setting, and closes the store after the console returns.
 */
#include "main/live_logs_command.h"

#include <optional>

#include "db/store.h"
#include "main/live_log_console.h"
#include "main/local_admin_client.h"
#include "main/open_store.h"

namespace cli {

namespace {

// A coroutine of its own, so that its early error returns still lead back to the caller, which
// closes the store.
boost::asio::awaitable<base::Status> with_store(const db::Store& store, const std::filesystem::path& data_dir,
                                                const net::SocketAddress& admin_listen, base::BlockingPool& pool) {
    ZG_CO_TRY(const bool tls, co_await stored_admin_tls(store));
    ZG_CO_TRY(const LocalAdminClient client, co_await LocalAdminClient::connect(data_dir, admin_listen, tls, pool));
    co_return co_await run_live_log_console(store, client);
}

}  // namespace

boost::asio::awaitable<base::Status> live_logs_command(std::filesystem::path data_dir, net::SocketAddress admin_listen,
                                                       base::BlockingPool& pool) {
    // Tested first, so a refused address costs no store access.
    if (!loopback_admin_address(admin_listen)) {
        co_return base::fail("--livelogs requires the local loopback administration listener");
    }
    ZG_CO_TRY(const std::optional<db::Store> store,
              co_await open_command_store(pool, data_dir, WhenNoStore::refuse(kNoServedStore)));
    // The result is held, not returned at once, so the store is closed after success and failure
    // alike.
    base::Status outcome = co_await with_store(*store, data_dir, admin_listen, pool);
    co_await store->close();
    co_return outcome;
}

}  // namespace cli
