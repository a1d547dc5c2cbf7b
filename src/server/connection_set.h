#pragma once
// The live connections of one listener on one worker: their read and write deadlines (checked by
// a coarse sweeper instead of a timer per operation) and the steps of shutdown. Used only on that
// worker's thread.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

class ConnectionSet;

class LiveConnection {
public:
    // Tells the set it joined that this connection is gone (its lease and socket with it).
    virtual ~LiveConnection();

    // The read deadline passed: fail the pending read (and only it).
    virtual void on_read_deadline() = 0;
    // The write deadline passed: fail the pending write (and only it).
    virtual void on_write_deadline() = 0;
    // peer_check passed: see whether the client is still there (and set peer_check again to
    // look later).
    virtual void on_peer_check(Clock::time_point now) { (void)now; }
    // Graceful shutdown began: close when idle, otherwise after the response in progress.
    virtual void begin_shutdown() = 0;
    // Drop the connection now, whatever it is doing.
    virtual void abort() = 0;

    // The connection's task ended: it leaves its set's list (it still counts as alive until it is
    // destroyed). Idempotent.
    void leave();
    // The set this connection joined (null before it joined one).
    const std::shared_ptr<ConnectionSet>& connection_set() const { return owner_; }

    // When set (not max), the sweeper calls on_read_deadline() / on_write_deadline() once it has
    // passed, and unsets it.
    Clock::time_point read_deadline = Clock::time_point::max();
    Clock::time_point write_deadline = Clock::time_point::max();
    // Likewise for on_peer_check(); kPeerCheckSoon has the next sweep set it one period ahead
    // (no clock read for who arms it).
    Clock::time_point peer_check = Clock::time_point::max();
    static constexpr Clock::time_point kPeerCheckSoon = Clock::time_point::min();

private:
    friend class ConnectionSet;
    std::shared_ptr<ConnectionSet> owner_;  // keeps the set alive until this one is gone
    LiveConnection* prev_ = nullptr;
    LiveConnection* next_ = nullptr;
    bool linked_ = false;
};

class ConnectionSet : public std::enable_shared_from_this<ConnectionSet> {
public:
    // Always held by a shared_ptr: connections keep their set alive.
    explicit ConnectionSet(const asio::any_io_executor& executor);
    ConnectionSet(const ConnectionSet&) = delete;
    ConnectionSet& operator=(const ConnectionSet&) = delete;

    void add(LiveConnection* c);
    // Unlinks a connection whose task ended (once); it still counts as alive until it is
    // destroyed.
    void remove(LiveConnection* c);
    std::size_t size() const { return size_; }

    // Checks deadlines four times a second until stop_sweeper(), and trims the objects the worker
    // thread keeps for reuse; keeps the set alive meanwhile.
    static asio::awaitable<void> run_sweeper(std::shared_ptr<ConnectionSet> self);
    void stop_sweeper();

    void begin_shutdown();
    void abort_all();
    // Waits until every connection that joined is destroyed, or the deadline passed; true when
    // none is left.
    asio::awaitable<bool> wait_empty(Clock::time_point deadline);

    static constexpr Clock::duration kSweepPeriod = std::chrono::milliseconds(250);

private:
    template <typename F>
    void for_each(F&& f) {
        for (LiveConnection* c = head_; c;) {
            LiveConnection* next = c->next_;
            f(*c);
            c = next;
        }
    }

    friend class LiveConnection;
    void released();
    void wake_if_empty();

    LiveConnection* head_ = nullptr;
    std::size_t size_ = 0;   // linked: task still running
    std::size_t alive_ = 0;  // not yet destroyed
    asio::steady_timer sweep_timer_;
    asio::steady_timer empty_timer_;
    bool sweeping_ = true;
    bool waiting_empty_ = false;
};

}  // namespace server
