#pragma once
// Thin RAII layer over the SQLite C API. Internal to zg_db: nothing outside src/db includes it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace db::internal {

class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    // Binds values to the placeholders 1..n in order.
    base::Status bind(std::initializer_list<Value> values);
    base::Status bind_at(int index, const Value& value);

    // Advances: true when a row is available, false when the statement is done.
    base::Result<bool> step();
    // Runs to completion (no rows expected); answers the number of rows changed.
    base::Result<std::int64_t> run();

    // Typed column reads; a value of another SQL type is an error naming the column.
    base::Result<std::int64_t> integer(int column) const;
    base::Result<std::optional<std::int64_t>> optional_integer(int column) const;
    base::Result<std::string> text(int column) const;

private:
    base::Error column_error(int column, std::string_view expected) const;

    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

class Connection {
public:
    using Clock = std::chrono::steady_clock;

    // Opens (creating when missing) with the store's connection settings: rollback journal, no
    // memory mapping, synchronous FULL, foreign keys on, 5 s busy timeout.
    static base::Result<std::unique_ptr<Connection>> open(const std::string& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs fixed SQL text (never text built from input) that may hold several statements.
    base::Status exec(const char* sql);
    base::Result<Statement> prepare(std::string_view sql);
    // Prepares, binds and runs a statement that returns no rows; answers the rows changed.
    base::Result<std::int64_t> execute(std::string_view sql, std::initializer_list<Value> values = {});

    bool in_transaction() const;
    base::Error last_error() const;

    Clock::time_point created_at() const { return created_at_; }
    Clock::time_point idle_since = Clock::now();

private:
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_;
    Clock::time_point created_at_ = Clock::now();
};

// A write transaction on one connection: BEGIN IMMEDIATE at construction (checked by begin),
// rolled back on destruction unless committed.
class WriteTransaction {
public:
    explicit WriteTransaction(Connection& connection) : connection_(connection) {}
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    base::Status begin();
    base::Status commit();
    void rollback();
    Connection& connection() { return connection_; }

private:
    Connection& connection_;
    bool open_ = false;
};

}  // namespace db::internal
