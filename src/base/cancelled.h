#pragma once
// Once a coroutine's operation has been cancelled, every further co_await in it throws. Loops
// that wait again after a wake-up (whose aborted wait they swallow) check this first and end
// with an error of their own instead.

#include <string>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>

#include "base/io_error.h"

namespace base {

inline bool is_cancelled(const boost::asio::cancellation_state& state) {
    return state.cancelled() != boost::asio::cancellation_type::none;
}

// What such an operation ends with: the I/O error of a cancelled operation on `side`.
inline Error cancelled_error(ErrorSide side, std::string message) {
    return io_error(boost::asio::error::operation_aborted, side, std::move(message));
}

// Removes the handler put into a cancellation slot when the scope ends (also when the coroutine
// frame holding it is destroyed while suspended).
struct SlotHandlerGuard {
    boost::asio::cancellation_slot& slot;
    ~SlotHandlerGuard() {
        if (slot.is_connected()) slot.clear();
    }
};

}  // namespace base
