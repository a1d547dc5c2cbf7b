/*
 * Keeps a bounded log of administrative actions. Each write goes through append_audit, which
 * inserts a row and then trims the oldest ones. It opens no transaction itself: audit_tx lends it
 * the caller's, while Store::audit opens one just for the entry. recent_audit reads the newest
 * rows back.
 */
#include "db/clock.h"
#include "db/internal/store_impl.h"

namespace db {

namespace internal {

// Call this inside an open write transaction: the insert and the trim are separate statements, and
// the entry should be committed or dropped together with the change it describes.
base::Status append_audit(Connection& connection, std::string_view actor, std::string_view action,
                          std::string_view detail) {
    ZG_TRY(connection.execute("INSERT INTO admin_audit(time, actor, action, detail) VALUES(?, ?, ?, ?)",
                              {unix_now(), std::string(actor), std::string(action), std::string(detail)}));
    // AUTOINCREMENT ids only grow and rows leave only here, so this keeps the newest rows.
    ZG_TRY(connection.execute("DELETE FROM admin_audit WHERE id <= (SELECT COALESCE(MAX(id), 0) - ? FROM admin_audit)",
                              {kAuditCapacity}));
    return {};
}

}  // namespace internal

// For callers that already hold a transaction; it does not commit, so the entry becomes permanent
// only with their own commit.
base::Status audit_tx(Transaction& transaction, std::string_view actor, std::string_view action,
                      std::string_view detail) {
    return internal::append_audit(transaction.connection(), actor, action, detail);
}

asio::awaitable<base::Status> Store::audit(std::string actor, std::string action, std::string detail) const {
    return internal::on_blocking_pool(impl_,
                                      [pool = impl_->pool, actor = std::move(actor), action = std::move(action),
                                       detail = std::move(detail)]() -> base::Status {
                                          auto lease = ZG_TRY(pool->acquire());
                                          internal::WriteTransaction transaction(*lease);
                                          ZG_TRY_STATUS(transaction.begin());
                                          ZG_TRY_STATUS(internal::append_audit(*lease, actor, action, detail));
                                          // The status of the commit is the result, so an entry
                                          // that could not be made durable is reported as a
                                          // failure.
                                          return transaction.commit();
                                      });
}

// Returns at most 100 entries, newest first. Sorting by id and not by time keeps the order of
// insertion even if the system clock was set back.
asio::awaitable<base::Result<std::vector<AuditEntry>>> Store::recent_audit() const {
    return internal::on_blocking_pool(impl_, [pool = impl_->pool]() -> base::Result<std::vector<AuditEntry>> {
        auto lease = ZG_TRY(pool->acquire());
        auto statement = ZG_TRY(
            lease->prepare("SELECT id, time, actor, action, detail FROM admin_audit ORDER BY id DESC LIMIT 100"));
        std::vector<AuditEntry> entries;
        while (ZG_TRY(statement.step())) {
            AuditEntry entry;
            entry.id = ZG_TRY(statement.integer(0));
            entry.time = ZG_TRY(statement.integer(1));
            entry.actor = ZG_TRY(statement.text(2));
            entry.action = ZG_TRY(statement.text(3));
            entry.detail = ZG_TRY(statement.text(4));
            entries.push_back(std::move(entry));
        }
        return entries;
    });
}

}  // namespace db
