#pragma once
// What the administration API uses of the administrator's credentials; `admin::Credentials`
// implements it and the application state carries it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "admin/api_error.h"
#include "base/secret_buffer.h"
#include "db/records.h"
#include "net/address.h"

namespace admin {

namespace asio = boost::asio;

// The administrator's credentials: password hashing under its worker limit, the login
// throttle, the one-time setup token and the flows that need them. Refusals and failures are
// API errors ready to answer. `client` is the peer address of the request (none when unknown).
class AdminAuth {
public:
    virtual ~AdminAuth() = default;

    // Counts one credential attempt of the client: 429 "auth.rate_limited", 503.
    virtual asio::awaitable<std::expected<void, ApiError>> attempt(std::optional<net::IpAddress> client) = 0;
    // The PHC string of a new password: 422 "auth.password_policy", 429 "auth.busy", 503.
    virtual asio::awaitable<std::expected<std::string, ApiError>> hash(base::SecretBuffer password) = 0;
    // Whether the password matches the stored PHC string: 429 "auth.busy", 503.
    virtual asio::awaitable<std::expected<bool, ApiError>> verify(base::SecretBuffer password, std::string stored) = 0;
    // Whether a setup token is held and equals `token` (compared in constant time).
    virtual bool setup_token_matches(std::string_view token) const = 0;
    // Removes the bootstrap files of the data directory; never fails.
    virtual asio::awaitable<void> remove_bootstrap_files() = 0;
    // Checks the credentials and creates a browser session replacing `presented_token`'s.
    virtual asio::awaitable<std::expected<db::SessionToken, ApiError>> login(std::string username,
                                                                             base::SecretBuffer password,
                                                                             std::optional<std::string> presented_token,
                                                                             std::int64_t browser_lifetime,
                                                                             std::optional<net::IpAddress> client) = 0;
    // Replaces the password of the session's administrator, revoking every session.
    virtual asio::awaitable<std::expected<void, ApiError>> change_password(db::Session session,
                                                                           base::SecretBuffer current,
                                                                           base::SecretBuffer replacement,
                                                                           std::optional<net::IpAddress> client) = 0;
};

}  // namespace admin
