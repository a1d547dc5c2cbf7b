#pragma once
// The administrator's credential service of a serving process: password hashing and
// verification on the blocking pool under two worker permits, the login throttle, the one-time
// setup token, and the login and password-change flows built on them.
//
// Throttle: every credential attempt (setup, login, password change) first passes the window of
// its client address (ClientThrottle: 10 per 60 s), then the store's process-wide window
// (kGlobalAttempts per 60 s, shared with the command line). The process-wide window refuses
// only clients that failed an attempt in their own window, so wrong passwords sent from many
// addresses never lock the administrator out everywhere. A password change clears both.
//
// Hashing permits: a client that failed lately verifies only through a single extra permit, so
// such clients together hold at most one of the two and the other stays free for the rest.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "admin/admin_auth.h"
#include "auth/throttle.h"
#include "base/blocking_pool.h"
#include "base/semaphore.h"
#include "db/store.h"
#include "runtime/components.h"

namespace admin {

namespace asio = boost::asio;

// Attempts the store admits in one 60-second window, every client together.
inline constexpr std::int64_t kGlobalAttempts = 100;
// Hashing or verification jobs at once, process-wide.
inline constexpr std::size_t kHashPermits = 2;

class Credentials final : public AdminAuth {
public:
    // Reads the administrator row; without one, loads or creates the setup token. Computes the
    // hash that refused names are verified against. `blocking` must outlive the service.
    static asio::awaitable<base::Result<std::shared_ptr<Credentials>>> create(db::Store store,
                                                                              std::filesystem::path data_dir,
                                                                              base::BlockingPool& blocking);

    asio::awaitable<std::expected<void, ApiError>> attempt(std::optional<net::IpAddress> client) override;
    asio::awaitable<std::expected<std::string, ApiError>> hash(base::SecretBuffer password) override;
    asio::awaitable<std::expected<bool, ApiError>> verify(base::SecretBuffer password, std::string stored) override;
    bool setup_token_matches(std::string_view token) const override;
    // Notes a failed credential attempt of the client (a wrong password or setup token).
    void failed(std::optional<net::IpAddress> client);
    asio::awaitable<void> remove_bootstrap_files() override;
    asio::awaitable<std::expected<db::SessionToken, ApiError>> login(std::string username, base::SecretBuffer password,
                                                                     std::optional<std::string> presented_token,
                                                                     std::int64_t browser_lifetime,
                                                                     std::optional<net::IpAddress> client) override;
    asio::awaitable<std::expected<void, ApiError>> change_password(db::Session session, base::SecretBuffer current,
                                                                   base::SecretBuffer replacement,
                                                                   std::optional<net::IpAddress> client) override;

    bool holds_setup_token() const { return setup_token_.has_value(); }
    const std::shared_ptr<base::Semaphore>& hash_permits() const { return hash_permits_; }
    auth::ClientThrottle& throttle() { return throttle_; }

    Credentials(db::Store store, std::filesystem::path data_dir, base::BlockingPool& blocking,
                std::optional<std::string> setup_token, std::string dummy_hash);

private:
    // verify(); a client that failed lately (`suspect`) also needs the suspects' permit.
    asio::awaitable<std::expected<bool, ApiError>> verify_for(base::SecretBuffer password, std::string stored,
                                                              bool suspect);

    db::Store store_;
    std::filesystem::path data_dir_;
    base::BlockingPool& blocking_;
    std::optional<std::string> setup_token_;
    std::string dummy_hash_;
    std::shared_ptr<base::Semaphore> hash_permits_;
    std::shared_ptr<base::Semaphore> suspect_permits_;
    auth::ClientThrottle throttle_;
};

}  // namespace admin
