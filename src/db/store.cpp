/*
 * Opens the SQLite store, brings its schema up to date and runs callers' write transactions.
 * Opening is one job on the blocking pool: the file is checked, its schema version is compared
 * with this build's, and schema, seed row and version stamp are written in a single transaction
 * before a Store is handed out. Closing and transactions take the same road, each job holding its
 * own copy of the pool pointer. The Transaction passed to a body only wraps the leased connection,
 * so it must not be kept after the body returns.
 */
#include "db/store.h"

#include <fmt/format.h>

#include "db/internal/store_impl.h"

namespace db {

using internal::Connection;
using internal::ConnectionPool;
using internal::WriteTransaction;

namespace {

// A new SQLite database reports version 0 here, so it passes the newer-than-this-build check and
// goes on to be set up.
base::Result<std::int64_t> schema_version(ConnectionPool& pool) {
    auto lease = ZG_TRY(pool.acquire());
    auto statement = ZG_TRY(lease->prepare("PRAGMA user_version"));
    if (!ZG_TRY(statement.step())) return base::fail("PRAGMA user_version returned no row");
    return statement.integer(0);
}

constexpr std::string_view kNotAStore = "; restore it from a backup, or move it away to set up a new installation";

// Looks the table up in sqlite_master first, since preparing a SELECT on a table that does not
// exist is an error. A database of some other kind therefore answers false and gets the refusal
// text instead of a raw SQL error.
base::Result<bool> has_configuration_row(Connection& connection) {
    auto table =
        ZG_TRY(connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'configuration'"));
    if (!ZG_TRY(table.step())) return false;
    auto row = ZG_TRY(connection.prepare("SELECT 1 FROM configuration WHERE id = 1"));
    return ZG_TRY(row.step());
}

base::Status migrate(ConnectionPool& pool, const std::string& seed_document, base::files::DatabaseFile file) {
    auto lease = ZG_TRY(pool.acquire());
    WriteTransaction transaction(*lease);
    ZG_TRY_STATUS(transaction.begin());
    // Checked before the schema scripts run, so a refused file is left untouched.
    if (file == base::files::DatabaseFile::found && !ZG_TRY(has_configuration_row(*lease))) {
        return base::fail("the file holds no stored configuration{}", kNotAStore);
    }
    ZG_TRY_STATUS(internal::apply_schema(*lease));
    // This runs at every open. When row 1 is already there, OR IGNORE keeps its document and
    // revision, so the seed counts only the first time.
    ZG_TRY(
        lease->execute("INSERT OR IGNORE INTO configuration(id, revision, document) VALUES(1, 0, ?)", {seed_document}));
    const std::string set_version = fmt::format("PRAGMA user_version = {}", kSchemaVersion);
    ZG_TRY_STATUS(lease->exec(set_version.c_str()));
    return transaction.commit();
}

base::Result<Store> open_blocking(base::BlockingPool* blocking, const std::filesystem::path& path,
                                  const std::string& seed_document, base::files::DatabaseFile file) {
    if (file == base::files::DatabaseFile::found) {
        // SQLite would take an empty file for a new database.
        std::error_code ec;
        if (std::filesystem::file_size(path, ec) == 0 && !ec) return base::fail("the file is empty{}", kNotAStore);
    }
    auto pool = ZG_TRY(ConnectionPool::create(path.native()));
    // Compared before migrate() runs: a file at version 6 is refused by a build at version 5
    // before any schema script touches it.
    if (ZG_TRY(schema_version(*pool)) > kSchemaVersion)
        return base::fail("database schema is newer than this binary; refusing downgrade");
    ZG_TRY_STATUS(migrate(*pool, seed_document, file));
    auto impl = std::make_shared<Store::Impl>();
    impl->blocking = blocking;
    impl->pool = std::move(pool);
    return Store(std::move(impl));
}

}  // namespace

asio::awaitable<base::Result<Store>> Store::open(base::BlockingPool& blocking, std::filesystem::path path,
                                                 std::string seed_document, base::files::DatabaseFile file) {
    // The path and the seed are moved into the job, because this function is no coroutine and its
    // parameters are gone once it has returned the awaitable.
    return blocking.run([blocking = &blocking, path = std::move(path), seed = std::move(seed_document), file] {
        return open_blocking(blocking, path, seed, file);
    });
}

asio::awaitable<void> Store::close() const {
    return internal::on_blocking_pool(impl_, [pool = impl_->pool] { pool->close(); });
}

asio::awaitable<base::Status> Store::transaction(std::function<base::Status(Transaction&)> body) const {
    return internal::on_blocking_pool(impl_, [pool = impl_->pool, body = std::move(body)]() -> base::Status {
        auto lease = ZG_TRY(pool->acquire());
        WriteTransaction transaction(*lease);
        ZG_TRY_STATUS(transaction.begin());
        Transaction handle(*lease);
        // A failed body returns here, before the commit, and its error becomes the result of the
        // whole call.
        ZG_TRY_STATUS(body(handle));
        return transaction.commit();
    });
}

base::Result<std::int64_t> Transaction::execute(std::string_view sql, std::initializer_list<Value> values) {
    return connection_.execute(sql, values);
}

}  // namespace db
