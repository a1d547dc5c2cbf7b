#pragma once
// Errors are values: a chain of messages, outermost first. Fallible functions return base::Result<T>.
// An error of the data plane (a request's road to a backend and back) also says what kind of
// failure it is, on which side and in which phase of a connection it happened, and whether
// another attempt may be made; these travel unchanged through `context()`. They are set where
// the failure happens, so no reader has to learn them from the message.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

// What failed. `none` for errors outside the data plane.
enum class ErrorKind : std::uint8_t {
    none,
    dns,       // a name could not be resolved to a usable address
    connect,   // no connection could be made
    tls,       // the TLS layer failed: handshake, certificate check or a record of the connection
    protocol,  // the peer broke the HTTP rules
    io,        // reading or writing failed; `IoKind` says how
    timeout,   // a time limit of our own passed (an I/O "timed out" is `io`)
    policy,    // a rule refused the request or address
};

// How an I/O operation failed (meaningful when the kind is `io`).
enum class IoKind : std::uint8_t {
    other,
    timed_out,
    connection_refused,
    connection_reset,
    connection_aborted,
    not_connected,
    broken_pipe,
    unexpected_eof,
    would_block,
    permission_denied,
    not_found,
};

// Where it failed.
enum class ErrorSide : std::uint8_t { internal, client, backend };

// When, for an error of a connection to a peer: while the connection was being opened (nothing
// was sent on it yet) or during an exchange on it. `none` for errors tied to no connection.
enum class ErrorPhase : std::uint8_t { none, connect, exchange };

std::string_view name(ErrorKind kind);
std::string_view name(IoKind kind);
std::string_view name(ErrorSide side);
std::string_view name(ErrorPhase phase);

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // A data-plane error: `message` with its kind and side; no retry unless `with_retry`.
    static Error data_plane(ErrorKind kind, ErrorSide side, std::string message) {
        Error error(std::move(message));
        error.kind_ = kind;
        error.side_ = side;
        return error;
    }
    // An I/O failure of that kind (the error's kind is `io`).
    static Error io(IoKind io_kind, ErrorSide side, std::string message) {
        Error error = data_plane(ErrorKind::io, side, std::move(message));
        error.io_kind_ = io_kind;
        return error;
    }

    ErrorKind kind() const { return kind_; }
    // `IoKind::other` unless the kind is `io`.
    IoKind io_kind() const { return kind_ == ErrorKind::io ? io_kind_ : IoKind::other; }
    ErrorSide side() const { return side_; }
    ErrorPhase phase() const { return phase_; }
    // Whether the same request may be sent again (elsewhere): nothing of it reached the peer.
    bool retryable() const { return retry_; }
    // Whether this is an I/O failure of that kind.
    bool is_io(IoKind io_kind) const { return kind_ == ErrorKind::io && io_kind_ == io_kind; }

    Error& with_side(ErrorSide side) & {
        side_ = side;
        return *this;
    }
    Error&& with_side(ErrorSide side) && { return std::move(with_side(side)); }
    Error& with_phase(ErrorPhase phase) & {
        phase_ = phase;
        return *this;
    }
    Error&& with_phase(ErrorPhase phase) && { return std::move(with_phase(phase)); }
    Error& with_retry(bool retry = true) & {
        retry_ = retry;
        return *this;
    }
    Error&& with_retry(bool retry = true) && { return std::move(with_retry(retry)); }

    template <typename... Args>
    static Error format(fmt::format_string<Args...> f, Args&&... args) {
        return Error(fmt::format(f, std::forward<Args>(args)...));
    }

    // Wraps this error in an outer message: the new message becomes the error's own text and
    // the old chain its causes.
    Error context(std::string message) && {
        chain_.insert(chain_.begin(), std::move(message));
        return std::move(*this);
    }
    Error context(std::string message) const& { return Error(*this).context(std::move(message)); }

    template <typename... Args>
    Error context(fmt::format_string<Args...> f, Args&&... args) && {
        return std::move(*this).context(fmt::format(f, std::forward<Args>(args)...));
    }

    // The outermost message ("" for a default-constructed error).
    const std::string& message() const;
    // Every message after the outermost, outermost first.
    std::vector<std::string> causes() const;
    const std::vector<std::string>& chain() const { return chain_; }

    // All messages joined by ": " (the form stored and shown in one line).
    std::string joined(std::string_view separator = ": ") const;
    // The report a failing command prints: "Error: <message>" then, when there are causes,
    // a blank line, "Caused by:" and each cause indented (numbered when there are several).
    std::string report() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_;
    ErrorKind kind_ = ErrorKind::none;
    IoKind io_kind_ = IoKind::other;
    ErrorSide side_ = ErrorSide::internal;
    ErrorPhase phase_ = ErrorPhase::none;
    bool retry_ = false;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Adds an outer message to a failed result; a success passes through unchanged.
template <typename T>
Result<T> with_context(Result<T> result, std::string message) {
    if (!result) return std::unexpected(std::move(result.error()).context(std::move(message)));
    return result;
}

}  // namespace base

// Propagates the error of a Result-returning expression, else yields its value.
// Usage: auto v = ZG_TRY(parse(x));
#define ZG_TRY(expr)                                                                    \
    ({                                                                                  \
        auto&& zg_try_result_ = (expr);                                                 \
        if (!zg_try_result_) return std::unexpected(std::move(zg_try_result_).error()); \
        std::move(zg_try_result_).value();                                              \
    })

// Same for Status-returning expressions.
#define ZG_TRY_STATUS(expr)                                                             \
    do {                                                                                \
        auto&& zg_try_result_ = (expr);                                                 \
        if (!zg_try_result_) return std::unexpected(std::move(zg_try_result_).error()); \
    } while (0)

// The coroutine form of ZG_TRY, as a statement (a coroutine cannot hold a statement expression):
// declares `decl` from the value of a Result-returning expression, which may be a co_await, or
// co_returns its error. It expands to several statements in the enclosing block, so it cannot be
// the whole body of an unbraced if or loop.
// Usage: ZG_CO_TRY(std::string body, co_await read(x));
#define ZG_CO_TRY(decl, expr) ZG_CO_TRY_IMPL_(decl, expr, ZG_CO_TRY_NAME_(zg_co_try_result_, __LINE__))
#define ZG_CO_TRY_NAME_(prefix, line) ZG_CO_TRY_CONCAT_(prefix, line)
#define ZG_CO_TRY_CONCAT_(prefix, line) prefix##line
#define ZG_CO_TRY_IMPL_(decl, expr, result)                            \
    auto result = (expr);                                              \
    if (!result) co_return std::unexpected(std::move(result).error()); \
    decl = std::move(result).value()
