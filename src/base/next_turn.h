#pragma once
// Suspends the calling coroutine until the work already queued on its io_context has run.
//
// `co_await asio::post(ex, use_awaitable)` does the same but pays for generality on every call:
// the coroutine's handler carries an executor of its own, so Asio wraps it in a work dispatcher
// that counts outstanding work and, when its turn comes, hands the handler to the type-erased
// executor again (a second queued function). On a worker that yields on every request that is a
// noticeable share of the request's cost. When the executor is an io_context's, the handler is
// queued on that io_context directly and invoked at its turn: the worker's thread is the one
// the coroutine runs on, so nothing needs dispatching.

#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

namespace asio = boost::asio;

namespace detail {

inline asio::io_context* io_context_of(const asio::any_io_executor& ex) {
    // Executors of an io_context come with and without outstanding-work tracking.
    if (const auto* plain = ex.target<asio::io_context::executor_type>()) return &plain->context();
    using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
    if (const auto* tracked = ex.target<Tracked>()) return &tracked->context();
    return nullptr;
}

}  // namespace detail

inline auto next_turn(const asio::any_io_executor& ex) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [](auto handler, const asio::any_io_executor& on) {
            if (asio::io_context* context = detail::io_context_of(on)) {
                asio::post(*context, [handler = std::move(handler)]() mutable { std::move(handler)(); });
            } else {
                asio::post(on, std::move(handler));
            }
        },
        asio::use_awaitable, ex);
}

}  // namespace base
