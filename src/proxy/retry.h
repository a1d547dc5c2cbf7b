#pragma once
// One attempt at a backend member, and whether its result asks for the request to be sent again
// to another member. Why is one of the retry reasons, declared once as X(token); the token names
// the reason in the retry log line.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "http/message.h"
#include "model/balance/settings.h"

namespace proxy {

// The result of one attempt: a response, a failure, or the response-header deadline passed.
struct Attempt {
    enum class Kind : std::uint8_t { response, failure, timed_out };
    Kind kind = Kind::timed_out;
    std::optional<http::Response> response;
    std::optional<base::Error> failure;
};

#define ZG_PROXY_RETRY_REASONS(X) \
    X(connect)                    \
    X(http_status)                \
    X(timeout)

#define ZG_PROXY_RETRY_ENUMERATOR_(token) token,
// `none`: the attempt asks for no retry.
enum class RetryReason : std::uint8_t { none, ZG_PROXY_RETRY_REASONS(ZG_PROXY_RETRY_ENUMERATOR_) };
#undef ZG_PROXY_RETRY_ENUMERATOR_

namespace detail {
#define ZG_PROXY_RETRY_TOKEN_(token) std::string_view(#token),
inline constexpr std::array kRetryReasonTokens = {std::string_view("none"),
                                                  ZG_PROXY_RETRY_REASONS(ZG_PROXY_RETRY_TOKEN_)};
#undef ZG_PROXY_RETRY_TOKEN_
}  // namespace detail

inline constexpr std::size_t kRetryReasons = detail::kRetryReasonTokens.size();

constexpr std::string_view name(RetryReason reason) {
    return detail::kRetryReasonTokens[static_cast<std::size_t>(reason)];
}

// Why the attempt may be retried under the policy: a failure that sent nothing of the request
// (its retry flag) when connect errors are retried, a listed status when retries are allowed at
// all, a passed deadline when timeouts are retried; otherwise none. Whether the request is
// replay-safe and whether attempts are left is the caller's to check.
RetryReason retry_reason(const Attempt& attempt, const balance::RetryPolicy& policy);

}  // namespace proxy
