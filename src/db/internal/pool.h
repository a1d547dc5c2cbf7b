#pragma once
// A small blocking pool of SQLite connections. Callers run on blocking-pool threads and wait
// (in arrival order, up to the acquire timeout) for a free connection. Internal to zg_db.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "db/internal/sqlite.h"

namespace db::internal {

struct PoolSettings {
    std::size_t max_connections = 4;
    std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
    std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
public:
    class Lease;

    // Opens the first connection at once, so a file SQLite cannot open fails here.
    static base::Result<std::shared_ptr<ConnectionPool>> create(std::string path, PoolSettings settings = {});

    base::Result<Lease> acquire();

    // Refuses new acquisitions, waits until every leased connection is back, closes them all.
    void close();

    ConnectionPool(std::string path, PoolSettings settings) : path_(std::move(path)), settings_(settings) {}

private:
    void give_back(std::unique_ptr<Connection> connection);
    bool expired(const Connection& connection, Connection::Clock::time_point now) const;
    void drop_expired_idle(Connection::Clock::time_point now);

    const std::string path_;
    const PoolSettings settings_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::deque<std::uint64_t> waiters_;  // tickets in arrival order
    std::uint64_t next_ticket_ = 0;
    std::size_t open_ = 0;    // idle + leased + being opened
    std::size_t leased_ = 0;  // handed out (or being opened for a caller)
    bool closed_ = false;
};

class ConnectionPool::Lease {
public:
    Lease(std::shared_ptr<ConnectionPool> pool, std::unique_ptr<Connection> connection)
        : pool_(std::move(pool)), connection_(std::move(connection)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    Connection& operator*() { return *connection_; }
    Connection* operator->() { return connection_.get(); }

private:
    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<Connection> connection_;
};

}  // namespace db::internal
