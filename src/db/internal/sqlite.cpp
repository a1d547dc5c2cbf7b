/*
 * Wraps SQLite handles in owning objects and turns result codes into base::Error values. A
 * Connection prepares Statements, and execute() chains prepare, bind and run for a statement whose
 * rows are not needed. Statement keeps the raw connection handle to read error texts and change
 * counts, so these belong to the latest call on that connection and must be read at once.
 * WriteTransaction borrows a Connection, which has to outlive it, and rolls back in its destructor
 * unless commit() succeeded.
 */
#include "db/internal/sqlite.h"

#include <utility>

#include <sqlite3.h>

namespace db::internal {

namespace {

base::Error error_of(sqlite3* db) { return base::Error(sqlite3_errmsg(db)); }

const char* type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

}  // namespace

// ---- Statement ------------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

// The move constructor leaves stmt_ null in the source, so a statement is finalized once.
Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

base::Status Statement::bind_at(int index, const Value& value) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(value)) {
        rc = sqlite3_bind_null(stmt_, index);
    } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
        rc = sqlite3_bind_int64(stmt_, index, *number);
    } else {
        const auto& text = std::get<std::string>(value);
        // SQLITE_TRANSIENT makes SQLite copy the text, so the value may be gone by the time step()
        // runs. The explicit size keeps embedded zero bytes.
        rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return base::fail(error_of(db_));
    return {};
}

base::Status Statement::bind(std::initializer_list<Value> values) {
    // SQLite treats unbound parameters as NULL, so a missing value would otherwise go unnoticed:
    // six placeholders with five values is an error here.
    if (static_cast<int>(values.size()) != sqlite3_bind_parameter_count(stmt_))
        return base::fail("statement expects {} parameters, {} given", sqlite3_bind_parameter_count(stmt_),
                          values.size());
    int index = 1;
    for (const Value& value : values) ZG_TRY_STATUS(bind_at(index++, value));
    return {};
}

base::Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return base::fail(error_of(db_));
}

base::Result<std::int64_t> Statement::run() {
    while (ZG_TRY(step())) {
    }
    // The count is that of the last completed INSERT, UPDATE or DELETE on the connection, so after
    // a SELECT it says nothing about this statement.
    return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

base::Error Statement::column_error(int column, std::string_view expected) const {
    return base::Error::format("column {}: expected {}, found {}", sqlite3_column_name(stmt_, column), expected,
                               type_name(sqlite3_column_type(stmt_, column)));
}

base::Result<std::int64_t> Statement::integer(int column) const {
    // Checked first because SQLite would convert: the text 'abc' would read as 0.
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return base::fail(column_error(column, "INTEGER"));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

base::Result<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
    const int type = sqlite3_column_type(stmt_, column);
    if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
    if (type != SQLITE_INTEGER) return base::fail(column_error(column, "INTEGER or NULL"));
    return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

base::Result<std::string> Statement::text(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return base::fail(column_error(column, "TEXT"));
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // Asked after sqlite3_column_text, so the size is that of the UTF-8 form just fetched.
    const int size = sqlite3_column_bytes(stmt_, column);
    return std::string(data ? data : "", static_cast<std::size_t>(size));
}

// ---- Connection -----------------------------------------------------------------------------

base::Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
    sqlite3* db = nullptr;
    // NOMUTEX: a pooled connection is used by one thread at a time.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // A failed open can still return a handle, which owns the message and must be closed after it
    // is read. Without a handle the text comes from the code alone.
    if (rc != SQLITE_OK) {
        base::Error error(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return base::fail(std::move(error));
    }
    std::unique_ptr<Connection> connection(new Connection(db));
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    // A rollback journal, and no memory mapping of the database: a file SQLite maps (the
    // shared-memory index of a write-ahead log, or the database under mmap_size) that another
    // program truncates would kill the whole process with SIGBUS at the next access, where a
    // file read only fails that statement. The command line still opens the store beside a
    // running server, under the file locks.
    ZG_TRY_STATUS(connection->exec(
        "PRAGMA journal_mode = DELETE; PRAGMA mmap_size = 0; PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;"));
    return connection;
}

Connection::~Connection() { sqlite3_close_v2(db_); }

base::Status Connection::exec(const char* sql) {
    char* message = nullptr;
    // Statements run in order up to the first failure; outside a transaction the earlier ones stay
    // in effect.
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        base::Error error(message ? message : sqlite3_errmsg(db_));
        sqlite3_free(message);
        return base::fail(std::move(error));
    }
    return {};
}

base::Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
        return base::fail(error_of(db_));
    // Blank or comment-only text compiles without error to a null statement.
    if (!stmt) return base::fail("empty SQL statement");
    return Statement(db_, stmt);
}

base::Result<std::int64_t> Connection::execute(std::string_view sql, std::initializer_list<Value> values) {
    Statement statement = ZG_TRY(prepare(sql));
    ZG_TRY_STATUS(statement.bind(values));
    return statement.run();
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

base::Error Connection::last_error() const { return error_of(db_); }

// ---- WriteTransaction -----------------------------------------------------------------------

WriteTransaction::~WriteTransaction() { rollback(); }

base::Status WriteTransaction::begin() {
    // IMMEDIATE takes the write lock up front (waiting up to the busy timeout), so a transaction
    // that reads before it writes cannot fail later on a snapshot another writer has moved past.
    ZG_TRY_STATUS(connection_.exec("BEGIN IMMEDIATE"));
    open_ = true;
    return {};
}

base::Status WriteTransaction::commit() {
    // If COMMIT fails, open_ stays true and the destructor still rolls back.
    ZG_TRY_STATUS(connection_.exec("COMMIT"));
    open_ = false;
    return {};
}

void WriteTransaction::rollback() {
    if (!open_) return;
    open_ = false;
    // SQLite ends the transaction itself on some errors, such as a full disk, and a ROLLBACK would
    // then fail.
    if (connection_.in_transaction()) (void)connection_.exec("ROLLBACK");
}

}  // namespace db::internal
