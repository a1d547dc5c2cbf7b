#pragma once
// Explicit cancellation for background tasks: a token is cancelled once and stays cancelled;
// child tokens are cancelled with their parent (and may be cancelled alone).

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace base {

namespace asio = boost::asio;

class CancellationToken {
public:
    // A new, uncancelled root token.
    CancellationToken();

    void cancel() const;
    bool is_cancelled() const;

    // A token cancelled when this one is (at once if this one already is).
    CancellationToken child() const;

    // Completes when the token is cancelled (at once if it already is). The awaiting coroutine
    // resumes on its own executor. Abandoning the wait (e.g. losing a race, asio cancellation)
    // is safe: the wait ends quietly and leaves nothing registered.
    asio::awaitable<void> cancelled() const;

    // Runs fn once when the token is cancelled (at once, on this thread, if it already is);
    // otherwise on the thread that calls cancel(). The callback is dropped with the returned handle;
    // dropping it while fn runs on another thread waits for fn to return. fn must not throw.
    class Registration;
    [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

    struct State;

private:
    explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

class CancellationToken::Registration {
public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    friend class CancellationToken;
    Registration(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    void reset();
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
};

}  // namespace base
