// The administrator row, the login throttle and the administrator's interface preferences.

#include <limits>

#include "db/clock.h"
#include "db/internal/store_impl.h"

namespace db {

namespace {

// Tests the bound before subtracting, since signed overflow is undefined. The amount must not be
// negative, or the addition to the minimum would itself overflow. With an amount of 60, a value of
// minimum + 59 gives the minimum, and larger values are subtracted normally.
std::int64_t minus_saturating(std::int64_t value, std::int64_t amount) {
    return value < std::numeric_limits<std::int64_t>::min() + amount ? std::numeric_limits<std::int64_t>::min()
                                                                     : value - amount;
}

}  // namespace

// The lambda captures pool and not this, so the work on the blocking pool does not reach back into
// the Store object. The other methods here do the same.
asio::awaitable<base::Result<std::optional<AdminRecord>>> Store::admin_record() const {
    return internal::on_blocking_pool(impl_, [pool = impl_->pool]() -> base::Result<std::optional<AdminRecord>> {
        auto lease = ZG_TRY(pool->acquire());
        auto statement =
            ZG_TRY(lease->prepare("SELECT username, password_hash, generation FROM administrator WHERE id = 1"));
        // A missing row is a success with an empty optional, which lets the caller tell "no
        // administrator yet" from a database error.
        if (!ZG_TRY(statement.step())) return std::optional<AdminRecord>{};
        AdminRecord record;
        record.username = ZG_TRY(statement.text(0));
        record.password_hash = ZG_TRY(statement.text(1));
        record.generation = ZG_TRY(statement.integer(2));
        return std::optional<AdminRecord>(std::move(record));
    });
}

asio::awaitable<base::Result<bool>> Store::initialize_admin(std::string username, std::string password_hash,
                                                            std::string detail) const {
    return internal::on_blocking_pool(
        impl_,
        [pool = impl_->pool, username = std::move(username), password_hash = std::move(password_hash),
         detail = std::move(detail)]() -> base::Result<bool> {
            auto lease = ZG_TRY(pool->acquire());
            internal::WriteTransaction transaction(*lease);
            ZG_TRY_STATUS(transaction.begin());
            // The fixed id 1 makes a second insert collide with the existing row. OR IGNORE turns
            // that into a count of 0, so a repeated call returns false and leaves the present name
            // and hash untouched.
            const auto inserted = ZG_TRY(lease->execute(
                "INSERT OR IGNORE INTO administrator(id, username, password_hash, generation, created_at) "
                "VALUES(1, ?, ?, 1, ?)",
                {username, password_hash, unix_now()}));
            if (inserted != 1) {
                transaction.rollback();
                return false;
            }
            ZG_TRY_STATUS(internal::append_audit(*lease, username, "admin.initialize", detail));
            ZG_TRY_STATUS(transaction.commit());
            return true;
        });
}

// Works as a compare-and-set on the generation the caller read earlier. With 3 expected and 3
// stored, the row moves to 4; a second reset still expecting 3 matches nothing and returns false.
asio::awaitable<base::Result<bool>> Store::reset_admin_password(std::string password_hash,
                                                                std::int64_t expected_generation,
                                                                std::string detail) const {
    return internal::on_blocking_pool(
        impl_,
        [pool = impl_->pool, password_hash = std::move(password_hash), expected_generation,
         detail = std::move(detail)]() -> base::Result<bool> {
            auto lease = ZG_TRY(pool->acquire());
            internal::WriteTransaction transaction(*lease);
            ZG_TRY_STATUS(transaction.begin());
            // The upper bound is the int64 maximum. A row already there is not matched, because
            // SQLite would turn an overflowing generation + 1 into a floating-point value.
            const auto changed =
                ZG_TRY(lease->execute("UPDATE administrator SET password_hash = ?, generation = generation + 1 "
                                      "WHERE id = 1 AND generation = ? AND generation < 9223372036854775807",
                                      {password_hash, expected_generation}));
            if (changed == 0) {
                transaction.rollback();
                return false;
            }
            // The caller passes no name, so the actor of the audit entry is read here, within the
            // same transaction as the update.
            auto select = ZG_TRY(lease->prepare("SELECT username FROM administrator WHERE id = 1"));
            if (!ZG_TRY(select.step())) return base::fail("administrator row disappeared");
            const std::string username = ZG_TRY(select.text(0));
            // Sessions go in the same transaction as the hash change, so the new password is not
            // committed while sessions opened under the old one remain.
            ZG_TRY(lease->execute("DELETE FROM admin_sessions"));
            // A window start of 0 counts as long expired, so the next login attempt opens a new
            // window instead of being held back by attempts made before the reset.
            ZG_TRY(lease->execute("UPDATE auth_throttle SET window_start = 0, attempts = 0 WHERE id = 1"));
            ZG_TRY_STATUS(internal::append_audit(*lease, username, "admin.password_reset", detail));
            ZG_TRY_STATUS(transaction.commit());
            return true;
        });
}

// Counts attempts in a window of 60 seconds and returns whether this one is admitted. With now =
// 1000, a window started at 940 or earlier is over and restarts at 1000 with one attempt. One
// started at 941 goes on: with a limit of 5, a count of 4 becomes 5 and the next attempt is
// refused. A refusal changes no row, so it does not prolong the window.
asio::awaitable<base::Result<bool>> Store::consume_auth_attempt(std::int64_t now, std::int64_t limit) const {
    return internal::on_blocking_pool(impl_, [pool = impl_->pool, now, limit]() -> base::Result<bool> {
        const std::int64_t expired_before = minus_saturating(now, 60);
        auto lease = ZG_TRY(pool->acquire());
        // Check and count in one statement, so two attempts can never both take the last slot.
        const auto changed = ZG_TRY(lease->execute(
            "UPDATE auth_throttle SET attempts = CASE WHEN window_start <= ? THEN 1 ELSE attempts + 1 END, "
            "window_start = CASE WHEN window_start <= ? THEN ? ELSE window_start END "
            "WHERE id = 1 AND (window_start <= ? OR attempts < ?)",
            {expired_before, expired_before, now, expired_before, limit}));
        // No changed row means a full window, but also a missing throttle row, which therefore
        // refuses the attempt.
        return changed == 1;
    });
}

asio::awaitable<base::Result<std::optional<std::string>>> Store::load_admin_preferences(std::string username) const {
    return internal::on_blocking_pool(
        impl_, [pool = impl_->pool, username = std::move(username)]() -> base::Result<std::optional<std::string>> {
            auto lease = ZG_TRY(pool->acquire());
            // The join ties the document to the current user name. The result is empty both when
            // nothing was saved and when the name no longer matches.
            auto statement =
                ZG_TRY(lease->prepare("SELECT preferences.document FROM admin_preferences AS preferences "
                                      "JOIN administrator AS admin ON admin.id = preferences.administrator_id "
                                      "WHERE admin.id = 1 AND admin.username = ?"));
            ZG_TRY_STATUS(statement.bind({username}));
            if (!ZG_TRY(statement.step())) return std::optional<std::string>{};
            return std::optional<std::string>(ZG_TRY(statement.text(0)));
        });
}

asio::awaitable<base::Result<bool>> Store::save_admin_preferences(std::string username, std::string document) const {
    return internal::on_blocking_pool(
        impl_,
        [pool = impl_->pool, username = std::move(username), document = std::move(document)]() -> base::Result<bool> {
            // Counted in bytes, with 2 and 4096 both accepted, and checked before a connection is
            // taken.
            if (document.size() < 2 || document.size() > 4096)
                return base::fail("administrator preferences document is too large");
            auto lease = ZG_TRY(pool->acquire());
            // The SELECT yields no row for a name that is not the administrator's, so nothing is
            // written and the result is false. Its WHERE also keeps SQLite from parsing ON
            // CONFLICT as the ON of a join.
            const auto written =
                ZG_TRY(lease->execute("INSERT INTO admin_preferences(administrator_id, document) "
                                      "SELECT id, ? FROM administrator WHERE id = 1 AND username = ? "
                                      "ON CONFLICT(administrator_id) DO UPDATE SET document = excluded.document",
                                      {document, username}));
            return written == 1;
        });
}

}  // namespace db
