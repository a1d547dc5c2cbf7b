#pragma once
// How a listener treats a failed accept (or receive): most failures concern one connection or a
// passing shortage of resources and the listener goes on; only a broken listening socket ends it.

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace server {

enum class AcceptFailure { connection, resources, fatal };

// EMFILE, ENFILE, ENOBUFS and ENOMEM: `resources` (pause, then retry); EBADF, EINVAL, ENOTSOCK,
// EFAULT and codes outside the system category: `fatal`; anything else: `connection` (retry at
// once).
AcceptFailure classify(const boost::system::error_code& ec);

// The pace of one accept (or receive) loop after failures: a warning at most once a second, and
// a short pause when the process ran out of resources, so a shortage does not spin the loop.
class AcceptPacer {
public:
    // Whether the failure just met is to be logged (the first in a second is).
    bool warn_now();
    // Waits out a shortage of resources (100 ms); returns at once for other kinds.
    boost::asio::awaitable<void> pause(AcceptFailure kind);

private:
    std::chrono::steady_clock::time_point last_warning_{};
};

}  // namespace server
