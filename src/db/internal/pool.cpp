/*
 * Lends SQLite connections to threads that block until one is free, and takes them back when a
 * Lease is destroyed. acquire() queues a ticket, reserves a slot under mutex_, then tests or opens
 * the connection with the lock released, so that work does not hold up other callers. give_back()
 * stores the connection for reuse or closes it. The idle list, tickets and counters are guarded by
 * mutex_, while changed_ wakes both waiting callers and close().
 */
#include "db/internal/pool.h"

#include <algorithm>

namespace db::internal {

namespace {
const char kClosed[] = "database connection pool is closed";
}

base::Result<std::shared_ptr<ConnectionPool>> ConnectionPool::create(std::string path, PoolSettings settings) {
    auto pool = std::make_shared<ConnectionPool>(std::move(path), settings);
    auto first = ZG_TRY(Connection::open(pool->path_));
    first->idle_since = Connection::Clock::now();
    pool->idle_.push_back(std::move(first));
    pool->open_ = 1;
    return pool;
}

bool ConnectionPool::expired(const Connection& connection, Connection::Clock::time_point now) const {
    return now - connection.created_at() >= settings_.max_lifetime ||
           now - connection.idle_since >= settings_.idle_timeout;
}

void ConnectionPool::drop_expired_idle(Connection::Clock::time_point now) {
    const auto before = idle_.size();
    std::erase_if(idle_, [&](const std::unique_ptr<Connection>& c) { return expired(*c, now); });
    // Erased connections give up their slots: with open_ at 4 and two idle ones expired, open_
    // becomes 2.
    open_ -= before - idle_.size();
}

base::Result<ConnectionPool::Lease> ConnectionPool::acquire() {
    std::unique_lock lock(mutex_);
    if (closed_) return base::fail(kClosed);
    const std::uint64_t ticket = next_ticket_++;
    waiters_.push_back(ticket);
    const auto deadline = Connection::Clock::now() + settings_.acquire_timeout;
    auto leave_queue = [&] {
        // The ticket can be anywhere in the queue; if it was first, the next one becomes the front
        // and has to be woken.
        std::erase(waiters_, ticket);
        changed_.notify_all();
    };

    while (true) {
        if (closed_) {
            leave_queue();
            return base::fail(kClosed);
        }
        drop_expired_idle(Connection::Clock::now());
        // Only the front ticket may go on, even when a connection is idle. With four open, none
        // idle and a limit of four, it waits.
        if (waiters_.front() == ticket && (!idle_.empty() || open_ < settings_.max_connections)) break;
        if (Connection::Clock::now() >= deadline) {
            leave_queue();
            return base::fail("timed out waiting for a free database connection");
        }
        changed_.wait_until(lock, deadline);
    }

    waiters_.pop_front();
    // Counted before unlocking, so close() waits for this caller and the limit holds while the
    // connection is being tested or opened.
    ++leased_;
    std::unique_ptr<Connection> connection;
    if (!idle_.empty()) {
        connection = std::move(idle_.back());
        idle_.pop_back();
    } else {
        ++open_;
    }
    changed_.notify_all();  // the next waiter may be served as well
    lock.unlock();

    // An idle connection is checked before it is handed out; a dead one is replaced.
    if (connection && !connection->exec("SELECT 1")) connection.reset();
    if (!connection) {
        auto opened = Connection::open(path_);
        if (!opened) {
            lock.lock();
            // The failed open gives back both counts, which frees the slot for the next waiter.
            --open_;
            --leased_;
            changed_.notify_all();
            return base::fail(std::move(opened).error());
        }
        connection = std::move(*opened);
    }
    return Lease(shared_from_this(), std::move(connection));
}

void ConnectionPool::give_back(std::unique_ptr<Connection> connection) {
    // A caller that left a transaction open (it failed half-way) must not hand it to the next.
    if (connection->in_transaction()) (void)connection->exec("ROLLBACK");
    const auto now = Connection::Clock::now();
    std::unique_lock lock(mutex_);
    if (closed_ || now - connection->created_at() >= settings_.max_lifetime) {
        // Closed outside the lock; it stays counted as leased until then, so close() waits for it.
        lock.unlock();
        connection.reset();
        lock.lock();
        --open_;
    } else {
        connection->idle_since = now;
        idle_.push_back(std::move(connection));
    }
    --leased_;
    changed_.notify_all();
}

void ConnectionPool::close() {
    std::vector<std::unique_ptr<Connection>> idle;
    {
        std::unique_lock lock(mutex_);
        closed_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return leased_ == 0; });
        idle.swap(idle_);
        open_ = 0;
    }
    idle.clear();
}

ConnectionPool::Lease::~Lease() {
    // A moved-from Lease holds no connection, so only the final owner returns it.
    if (connection_) pool_->give_back(std::move(connection_));
}

}  // namespace db::internal
