#pragma once
// Shared helpers of the store tests: a temporary database, a coroutine runner and direct SQLite
// access for building fixtures and inspecting what the store wrote.

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <sqlite3.h>

#include "base/blocking_pool.h"
#include "db/store.h"

namespace db_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Runs one awaitable to completion on a private io_context.
template <typename T>
T run(asio::awaitable<T> awaitable) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(
        io,
        [](asio::awaitable<T> awaitable, std::optional<T>& out) -> asio::awaitable<void> {
            out.emplace(co_await std::move(awaitable));
        }(std::move(awaitable), out),
        [](std::exception_ptr error) {
            if (error) std::rethrow_exception(error);
        });
    io.run();
    return std::move(*out);
}

inline void run(asio::awaitable<void> awaitable) {
    asio::io_context io;
    asio::co_spawn(io, std::move(awaitable), [](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
    });
    io.run();
}

// Direct access to a database file, outside the store.
class Raw {
public:
    explicit Raw(const fs::path& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Raw() { sqlite3_close(db_); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    // Runs SQL; answers SQLite's error text, or "" on success.
    std::string exec(const std::string& sql) {
        char* message = nullptr;
        std::string out;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) out = message ? message : "?";
        sqlite3_free(message);
        return out;
    }

    // Every row of a query, each column as text ("NULL" for null).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto* text = sqlite3_column_text(stmt, i);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        return out;
    }

    std::string value(const std::string& sql) {
        auto all = rows(sql);
        return all.empty() || all[0].empty() ? "<none>" : all[0][0];
    }

    std::int64_t number(const std::string& sql) { return std::stoll(value(sql)); }

private:
    sqlite3* db_ = nullptr;
};

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "zg-db-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline constexpr const char* kSeed = R"({"seed":1})";

// A temporary database file and a blocking pool; open() opens the store on it.
class StoreTest : public ::testing::Test {
protected:
    fs::path db_path() const { return dir_.path() / "config.sqlite3"; }

    db::Store open(const std::string& seed = kSeed,
                   base::files::DatabaseFile file = base::files::DatabaseFile::created) {
        auto store = run(db::Store::open(blocking_, db_path(), seed, file));
        if (!store) throw std::runtime_error("open failed: " + store.error().joined());
        stores_.push_back(*store);
        return *store;
    }

    void TearDown() override {
        for (auto& store : stores_) run(store.close());
    }

    TempDir dir_;
    base::BlockingPool blocking_{8};
    std::vector<db::Store> stores_;
};

// The audit rows as (actor, action, detail), oldest first.
inline std::vector<std::vector<std::string>> audit_rows(Raw& raw) {
    return raw.rows("SELECT actor, action, detail FROM admin_audit ORDER BY id");
}

}  // namespace db_test
