#pragma once
// Errors are values: a chain of messages, outermost first. Fallible functions return base::Result<T>.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace base {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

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
#define ZG_TRY(expr)                                                        \
    ({                                                                      \
        auto&& zg_try_result_ = (expr);                                     \
        if (!zg_try_result_) return std::unexpected(std::move(zg_try_result_).error()); \
        std::move(zg_try_result_).value();                                  \
    })

// Same for Status-returning expressions.
#define ZG_TRY_STATUS(expr)                                                 \
    do {                                                                    \
        auto&& zg_try_result_ = (expr);                                     \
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
#define ZG_CO_TRY_IMPL_(decl, expr, result)                                      \
    auto result = (expr);                                                        \
    if (!result) co_return std::unexpected(std::move(result).error());           \
    decl = std::move(result).value()
