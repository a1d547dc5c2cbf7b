/*
 * Turns a database path or a data directory into an open db::Store. open_command_store first
 * settles whether a missing store is created, skipped or refused, then has the directory and the
 * file prepared. It passes what prepare_database reported on to open_store, which awaits the
 * opening on the pool and adds the path to a failure.
 */
#include "main/open_store.h"

#include <system_error>
#include <utility>

#include "model/config/document.h"

namespace cli {

namespace fs = std::filesystem;

boost::asio::awaitable<base::Result<db::Store>> open_store(base::BlockingPool& pool, const fs::path& database,
                                                           std::string seed_document, base::files::DatabaseFile file) {
    auto opened = co_await db::Store::open(pool, database, std::move(seed_document), file);
    if (!opened)
        co_return std::unexpected(std::move(opened.error()).context("cannot open the store {}", database.native()));
    co_return std::move(opened);
}

boost::asio::awaitable<base::Result<std::optional<db::Store>>> open_command_store(base::BlockingPool& pool,
                                                                                  const fs::path& data_dir,
                                                                                  WhenNoStore when_no_store) {
    using Action = WhenNoStore::Action;
    std::error_code ec;
    // Has to come before prepare_directory, or the refusal would find the directory already made.
    // A lookup that fails reads as missing too, since exists then returns false.
    if (when_no_store.action == Action::refuse && !fs::exists(data_dir, ec))
        co_return base::fail(when_no_store.message);
    if (base::Status prepared = base::files::prepare_directory(data_dir); !prepared)
        co_return std::unexpected(std::move(prepared.error()));

    const fs::path database = data_dir / "config.sqlite3";
    // A symbolic link to a regular file counts as a store here; prepare_database then refuses it.
    if (when_no_store.action != Action::create && !fs::is_regular_file(database, ec)) {
        // Skip and refuse both leave ahead of prepare_database; only create gets past this block
        // when nothing is there.
        if (when_no_store.action == Action::skip) co_return std::optional<db::Store>();
        co_return base::fail(when_no_store.message);
    }
    auto checked = base::files::prepare_database(database);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    ZG_CO_TRY(db::Store store,
              co_await open_store(pool, database, config::Config::default_document().serialize(), *checked));
    co_return std::optional<db::Store>(std::move(store));
}

}  // namespace cli
