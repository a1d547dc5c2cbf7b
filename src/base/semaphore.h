#pragma once
// A counting semaphore whose permits own a reference to it (a permit may outlive its creator's
// scope and travel with a connection or request). Waiters are served in FIFO order: a large
// request at the head is not overtaken by small ones behind it.

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace base {

namespace asio = boost::asio;

class Semaphore : public std::enable_shared_from_this<Semaphore> {
public:
    class Permit;

    static std::shared_ptr<Semaphore> create(std::size_t permits);

    // Takes n permits without waiting, or nothing.
    std::optional<Permit> try_acquire(std::size_t n = 1);

    // Waits (FIFO) for n permits; resumes on the caller's executor. Fails with "semaphore closed"
    // once closed; n larger than the total ever available fails at once ("cannot acquire <n>
    // permits from a semaphore of <capacity>"). A wait abandoned through asio's cancellation
    // leaves the queue (yielding "semaphore wait cancelled") and lets the waiters behind move up.
    asio::awaitable<Result<Permit>> acquire(std::size_t n = 1);

    // Wakes every waiter with an error; later acquisitions fail. Held permits stay valid.
    void close();
    bool is_closed() const;

    std::size_t available() const;
    std::size_t capacity() const;

    struct State;
    explicit Semaphore(std::size_t permits);  // use create(): permits hold a shared_ptr to it
    ~Semaphore();

private:
    void release(std::size_t n);
    std::unique_ptr<State> state_;
};

class Semaphore::Permit {
public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

    std::size_t count() const { return count_; }
    explicit operator bool() const { return count_ != 0; }
    // Gives the permits back now (also done by the destructor).
    void release();

private:
    friend class Semaphore;
    Permit(std::shared_ptr<Semaphore> owner, std::size_t n) : owner_(std::move(owner)), count_(n) {}
    std::shared_ptr<Semaphore> owner_;
    std::size_t count_ = 0;
};

}  // namespace base
