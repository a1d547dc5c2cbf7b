#pragma once
// Once a coroutine's operation has been cancelled, every further co_await in it throws. Loops
// that wait again after a wake-up (whose aborted wait they swallow) check this first and end
// with an error of their own instead.

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>

namespace base {

inline bool is_cancelled(const boost::asio::cancellation_state& state) {
    return state.cancelled() != boost::asio::cancellation_type::none;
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
