/*
 * Sorts accept errors by how far the damage reaches and paces the loop that meets them. The loop
 * classifies the error, may ask whether to log it, and passes the kind to the pause, which delays
 * for resource shortages only.
 */
#include "server/accept_error.h"

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server {

AcceptFailure classify(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return AcceptFailure::fatal;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM: return AcceptFailure::resources;
        case EBADF:
        case EINVAL:
        case ENOTSOCK:
        case EFAULT: return AcceptFailure::fatal;
        default:
            // ECONNABORTED, EPROTO, EPERM, network errors passed on from the new socket ...
            return AcceptFailure::connection;
    }
}

bool AcceptPacer::warn_now() {
    const auto now = std::chrono::steady_clock::now();
    // A refused call leaves last_warning_ alone: after a warning at 0 s, failures at 0.4 s and 0.9
    // s are silent and one at 1.0 s warns again.
    if (now - last_warning_ < std::chrono::seconds(1)) return false;
    last_warning_ = now;
    return true;
}

boost::asio::awaitable<void> AcceptPacer::pause(AcceptFailure kind) {
    if (kind != AcceptFailure::resources) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(100));
    // With as_tuple a cancelled wait yields an error code, dropped here, instead of throwing.
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace server
