#pragma once
// A set of sibling tasks, each completing with a Status; the owner awaits them one at a time
// (e.g. every listener of the server: the first that ends stops the process).

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace base {

namespace asio = boost::asio;

class JoinSet {
public:
    JoinSet();
    ~JoinSet();  // aborts what is still running
    JoinSet(const JoinSet&) = delete;
    JoinSet& operator=(const JoinSet&) = delete;

    // ex must run one handler at a time (an io_context run by one thread, or a strand): the
    // abort signal is delivered through it. Any thread may spawn, join and abort.
    void spawn(const asio::any_io_executor& ex, asio::awaitable<Status> task);

    // The result of the next task to finish, in completion order; nullopt when the set is empty
    // (or when this wait itself is cancelled: no result is lost, the next call gets it).
    // A task that ends with an exception yields an error naming it ("task failed with an
    // exception: <what>"); a task aborted before it finished, or lost with its io_context,
    // yields the error "task aborted".
    asio::awaitable<std::optional<Status>> join_next();

    // Requests cancellation of every running task (through asio's cancellation slots).
    void abort_all();

    std::size_t size() const;  // tasks spawned and not yet joined

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace base
