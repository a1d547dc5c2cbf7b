/*
 * Stores the configuration document as one row with a revision number. A writer loads document and
 * revision, then hands that revision to replace_as, which stores the new document only if the row
 * has not moved on. The audit entry is committed together with the change.
 */
#include <limits>

#include "db/internal/store_impl.h"

namespace db {

asio::awaitable<base::Result<StoredConfiguration>> Store::load_configuration() const {
    return internal::on_blocking_pool(impl_, [pool = impl_->pool]() -> base::Result<StoredConfiguration> {
        auto lease = ZG_TRY(pool->acquire());
        auto statement = ZG_TRY(lease->prepare("SELECT revision, document FROM configuration WHERE id = 1"));
        // The row is expected to exist, so its absence is an error and not an empty result.
        if (!ZG_TRY(statement.step())) return base::fail("no configuration row");
        StoredConfiguration stored;
        stored.revision = ZG_TRY(statement.integer(0));
        stored.document = ZG_TRY(statement.text(1));
        return stored;
    });
}

asio::awaitable<base::Result<bool>> Store::replace_as(std::string actor, std::uint64_t expected,
                                                      std::string document) const {
    return internal::on_blocking_pool(
        impl_,
        [pool = impl_->pool, actor = std::move(actor), expected,
         document = std::move(document)]() -> base::Result<bool> {
            // The revision must fit int64 and leave room for a successor, so the int64 maximum
            // itself is refused.
            if (expected >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return base::fail("revision overflow");
            const auto current = static_cast<std::int64_t>(expected);
            const std::int64_t next = current + 1;

            auto lease = ZG_TRY(pool->acquire());
            internal::WriteTransaction transaction(*lease);
            ZG_TRY_STATUS(transaction.begin());
            // Compare and write in one statement under the write lock: of two writers based on
            // the same revision exactly one changes the row.
            const auto changed = ZG_TRY(lease->execute(
                "UPDATE configuration SET revision = revision + 1, document = ? WHERE id = 1 AND revision = ?",
                {document, current}));
            // False means that the revision was stale or the row is missing; nothing was written.
            if (changed == 0) {
                transaction.rollback();
                return false;
            }
            // Since the WHERE matched current, next equals the revision just stored: 7 expected
            // logs "revision=8".
            ZG_TRY_STATUS(internal::append_audit(*lease, actor, "config.apply", "revision=" + std::to_string(next)));
            ZG_TRY_STATUS(transaction.commit());
            return true;
        });
}

}  // namespace db
