#pragma once
// The process's SQLite store (`config.sqlite3`): the revisioned configuration document and the
// administration state. Every operation runs on the blocking pool; copies of a Store share one
// connection pool. The BlockingPool given to open() must outlive every copy.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/blocking_pool.h"
#include "base/error.h"
#include "base/files.h"
#include "db/records.h"
#include "db/transaction.h"

namespace db {

namespace asio = boost::asio;

// The schema version this build writes into `user_version`.
inline constexpr std::int64_t kSchemaVersion = 5;
// Rows the audit log keeps.
inline constexpr std::int64_t kAuditCapacity = 10000;

class Store {
public:
    struct Impl;

    // Opens (creating when missing) and brings the schema up to date. A file created for this
    // open gets `seed_document` (compact JSON text of the configuration document) as
    // configuration row 1 at revision 0. A file that was found must already be a store: an
    // empty one, or one without configuration row 1, is refused and left as it is, since
    // seeding it would silently replace a lost configuration with a new installation.
    static asio::awaitable<base::Result<Store>> open(base::BlockingPool& blocking, std::filesystem::path path,
                                                     std::string seed_document, base::files::DatabaseFile file);

    // Refuses new work, waits for connections in use to come back and closes them. Idempotent.
    asio::awaitable<void> close() const;

    // Runs body inside one write transaction, committed when body succeeds, else rolled back.
    asio::awaitable<base::Status> transaction(std::function<base::Status(Transaction&)> body) const;

    // One audit row in a transaction of its own (see audit_tx).
    asio::awaitable<base::Status> audit(std::string actor, std::string action, std::string detail) const;
    // The newest 100 audit rows, newest first.
    asio::awaitable<base::Result<std::vector<AuditEntry>>> recent_audit() const;

    // ---- configuration ----
    // Configuration row 1 as stored.
    asio::awaitable<base::Result<StoredConfiguration>> load_configuration() const;
    // Replaces the document only while the stored revision equals `expected` (one transaction:
    // compare, write, audit "config.apply"). False when it moved on.
    asio::awaitable<base::Result<bool>> replace_as(std::string actor, std::uint64_t expected,
                                                   std::string document) const;

    // ---- administrator, sessions, throttle, preferences ----
    asio::awaitable<base::Result<std::optional<AdminRecord>>> admin_record() const;
    // True when created, false when an administrator already existed.
    asio::awaitable<base::Result<bool>> initialize_admin(std::string username, std::string password_hash,
                                                         std::string detail) const;
    // Nothing when `generation` is no longer the administrator's (or there is none). `now`
    // defaults to the current clock.
    asio::awaitable<base::Result<std::optional<SessionToken>>> create_session_with_lifetime(
        std::string kind, std::int64_t generation, std::optional<std::string> replaced_token,
        std::int64_t browser_lifetime, std::int64_t cli_lifetime, std::optional<std::int64_t> now = {}) const;
    asio::awaitable<base::Result<std::optional<SessionToken>>> create_session(
        std::string kind, std::int64_t generation, std::optional<std::string> replaced_token) const;
    asio::awaitable<base::Result<std::optional<Session>>> session_at_with_browser_lifetime(
        std::string token, std::int64_t now, std::int64_t browser_lifetime) const;
    // Deletes one session (found or not) and audits "session.logout" as `actor`.
    asio::awaitable<base::Status> end_session(std::string token_hash, std::string actor) const;
    asio::awaitable<base::Status> revoke_all_sessions(std::string actor) const;
    asio::awaitable<base::Result<bool>> reset_admin_password(std::string password_hash,
                                                             std::int64_t expected_generation,
                                                             std::string detail) const;
    // True when the attempt is allowed (and counted) in the login window at `now`, which admits
    // `limit` attempts per 60 seconds.
    asio::awaitable<base::Result<bool>> consume_auth_attempt(std::int64_t now, std::int64_t limit = 10) const;
    asio::awaitable<base::Result<std::optional<std::string>>> load_admin_preferences(std::string username) const;
    // True when exactly one row was written.
    asio::awaitable<base::Result<bool>> save_admin_preferences(std::string username, std::string document) const;

    // ---- certificates ----
    // Stored renewal observations; rows with an invalid certificate id are skipped and
    // `failures` is clamped into the unsigned 32-bit range.
    asio::awaitable<base::Result<CertificateRenewals>> load_certificate_renewals() const;
    asio::awaitable<base::Status> replace_certificate_renewals(CertificateRenewals renewals) const;
    asio::awaitable<base::Result<std::optional<CertificateApiCredential>>> certificate_api_credential() const;
    // Answers the `created_at` it stored.
    asio::awaitable<base::Result<std::int64_t>> replace_certificate_api_credential(std::string key_id,
                                                                                   std::string token_hash,
                                                                                   std::string actor) const;
    // True when a credential was deleted.
    asio::awaitable<base::Result<bool>> revoke_certificate_api_credential(std::string actor) const;
    // True when key id and token hash match; then the last use has been stamped.
    asio::awaitable<base::Result<bool>> verify_certificate_api_credential(std::string key_id,
                                                                          std::string token_hash) const;

    explicit Store(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<Impl> impl_;
};

// Appends one audit row (time, actor, action, detail) inside the caller's transaction and trims
// the log to its newest kAuditCapacity rows. Neither commits nor rolls back. Runs on the
// transaction's thread (the blocking pool).
base::Status audit_tx(Transaction& transaction, std::string_view actor, std::string_view action,
                      std::string_view detail);

}  // namespace db
