// ACME renewal observations and the certificate-API credential.

#include <algorithm>
#include <limits>

#include "db/clock.h"
#include "db/internal/store_impl.h"
#include "db/secrets.h"

namespace db {

namespace {

// Upper bound for one replace_certificate_renewals call; exactly 64 entries still pass.
constexpr std::size_t kMaxRenewals = 64;

// Spelled out as ASCII ranges, so the answer does not depend on the locale, as std::isalnum would.
bool is_id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Both length bounds are inclusive. A minimum of at least 1 is needed to refuse an empty id, since
// all_of is true for an empty range.
bool valid_id(std::string_view id, std::size_t min_length, std::size_t max_length) {
    return id.size() >= min_length && id.size() <= max_length && std::all_of(id.begin(), id.end(), is_id_char);
}

bool valid_certificate_id(std::string_view id) { return valid_id(id, 1, 64); }

// Checks the form only: 64 hex digits, which is 32 bytes, in either case. The text is not
// normalised, so it is stored in the case it came in.
bool is_hex_digest(std::string_view hash) {
    return hash.size() == 64 && std::all_of(hash.begin(), hash.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// An absent time becomes a null Value and not 0, which would read as a moment in 1970.
Value optional_value(const std::optional<std::int64_t>& value) {
    if (value) return *value;
    return nullptr;
}

}  // namespace

asio::awaitable<base::Result<CertificateRenewals>> Store::load_certificate_renewals() const {
    return internal::on_blocking_pool(impl_, [pool = impl_->pool]() -> base::Result<CertificateRenewals> {
        auto lease = ZG_TRY(pool->acquire());
        auto statement = ZG_TRY(lease->prepare(
            "SELECT certificate_id, last_checked, next_check, last_renewed, not_after, failures, status, message "
            "FROM certificate_renewals ORDER BY certificate_id"));
        CertificateRenewals renewals;
        while (ZG_TRY(statement.step())) {
            std::string id = ZG_TRY(statement.text(0));
            // A row with a malformed id is skipped instead of failing the load, so one bad row
            // does not hide the others.
            if (!valid_certificate_id(id)) continue;
            CertificateRenewal renewal;
            renewal.last_checked = ZG_TRY(statement.integer(1));
            renewal.next_check = ZG_TRY(statement.integer(2));
            renewal.last_renewed = ZG_TRY(statement.optional_integer(3));
            renewal.not_after = ZG_TRY(statement.optional_integer(4));
            // The column is wider than the field, so the count is clamped before it is narrowed. A
            // stored -1 becomes 0, where a bare cast would give 4294967295, and 5000000000 becomes
            // 4294967295.
            const std::int64_t failures = ZG_TRY(statement.integer(5));
            renewal.failures = static_cast<std::uint32_t>(
                std::clamp<std::int64_t>(failures, 0, std::numeric_limits<std::uint32_t>::max()));
            renewal.status = ZG_TRY(statement.text(6));
            renewal.message = ZG_TRY(statement.text(7));
            renewals.emplace(std::move(id), std::move(renewal));
        }
        return renewals;
    });
}

// Replaces the whole set and does not merge: certificates absent from the argument lose their row,
// and an empty map clears the table.
asio::awaitable<base::Status> Store::replace_certificate_renewals(CertificateRenewals renewals) const {
    return internal::on_blocking_pool(impl_, [pool = impl_->pool, renewals = std::move(renewals)]() -> base::Status {
        if (renewals.size() > kMaxRenewals) return base::fail("too many certificate renewal observations");
        auto lease = ZG_TRY(pool->acquire());
        internal::WriteTransaction transaction(*lease);
        ZG_TRY_STATUS(transaction.begin());
        ZG_TRY(lease->execute("DELETE FROM certificate_renewals"));
        for (const auto& [id, renewal] : renewals) {
            // The old rows are already deleted at this point. Returning without a commit is what
            // keeps a bad id from costing them, so the check has to stay inside the transaction.
            if (!valid_certificate_id(id)) return base::fail("invalid certificate renewal id");
            ZG_TRY(lease->execute(
                "INSERT INTO certificate_renewals(certificate_id, last_checked, next_check, last_renewed, "
                "not_after, failures, status, message) VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
                {id, renewal.last_checked, renewal.next_check, optional_value(renewal.last_renewed),
                 optional_value(renewal.not_after), std::int64_t{renewal.failures}, renewal.status, renewal.message}));
        }
        return transaction.commit();
    });
}

// Reads only the descriptive columns; the token hash is left out of the query, so callers of this
// method do not get to see it.
asio::awaitable<base::Result<std::optional<CertificateApiCredential>>> Store::certificate_api_credential() const {
    return internal::on_blocking_pool(
        impl_, [pool = impl_->pool]() -> base::Result<std::optional<CertificateApiCredential>> {
            auto lease = ZG_TRY(pool->acquire());
            auto statement = ZG_TRY(
                lease->prepare("SELECT key_id, created_at, last_used_at FROM certificate_api_credential WHERE id = 1"));
            if (!ZG_TRY(statement.step())) return std::optional<CertificateApiCredential>{};
            CertificateApiCredential credential;
            credential.key_id = ZG_TRY(statement.text(0));
            credential.created_at = ZG_TRY(statement.integer(1));
            credential.last_used_at = ZG_TRY(statement.optional_integer(2));
            return std::optional<CertificateApiCredential>(std::move(credential));
        });
}

// There is one credential, in row 1. Rotating overwrites key id and hash together, so the previous
// token stops verifying as soon as the commit succeeds.
asio::awaitable<base::Result<std::int64_t>> Store::replace_certificate_api_credential(std::string key_id,
                                                                                      std::string token_hash,
                                                                                      std::string actor) const {
    return internal::on_blocking_pool(
        impl_,
        [pool = impl_->pool, key_id = std::move(key_id), token_hash = std::move(token_hash),
         actor = std::move(actor)]() -> base::Result<std::int64_t> {
            // Both arguments are checked before a connection is taken; a key id needs 3 to 64
            // characters.
            if (!valid_id(key_id, 3, 64)) return base::fail("invalid certificate API key id");
            if (!is_hex_digest(token_hash)) return base::fail("invalid certificate API token hash");
            // Read once, so the time returned to the caller is the very one stored.
            const std::int64_t created_at = unix_now();
            auto lease = ZG_TRY(pool->acquire());
            internal::WriteTransaction transaction(*lease);
            ZG_TRY_STATUS(transaction.begin());
            // The conflict branch sets last_used_at back to NULL, or the new key would appear to
            // have been used when only its predecessor was.
            ZG_TRY(lease->execute(
                "INSERT INTO certificate_api_credential(id, key_id, token_hash, created_at, last_used_at) "
                "VALUES(1, ?, ?, ?, NULL) ON CONFLICT(id) DO UPDATE SET key_id=excluded.key_id, "
                "token_hash=excluded.token_hash, created_at=excluded.created_at, last_used_at=NULL",
                {key_id, token_hash, created_at}));
            // The log entry names the key id but not the hash.
            ZG_TRY_STATUS(internal::append_audit(*lease, actor, "certificate_api.rotate", "key_id=" + key_id));
            ZG_TRY_STATUS(transaction.commit());
            return created_at;
        });
}

asio::awaitable<base::Result<bool>> Store::revoke_certificate_api_credential(std::string actor) const {
    return internal::on_blocking_pool(impl_, [pool = impl_->pool, actor = std::move(actor)]() -> base::Result<bool> {
        auto lease = ZG_TRY(pool->acquire());
        internal::WriteTransaction transaction(*lease);
        ZG_TRY_STATUS(transaction.begin());
        const auto deleted = ZG_TRY(lease->execute("DELETE FROM certificate_api_credential WHERE id = 1"));
        // Revoking when there is no credential is no error: it adds no audit entry and returns
        // false.
        if (deleted > 0)
            ZG_TRY_STATUS(internal::append_audit(*lease, actor, "certificate_api.revoke",
                                                 "external certificate API token revoked"));
        ZG_TRY_STATUS(transaction.commit());
        return deleted > 0;
    });
}

// An unknown key id and a wrong hash both give false, so the caller cannot tell them apart; an
// error is left for database failures.
asio::awaitable<base::Result<bool>> Store::verify_certificate_api_credential(std::string key_id,
                                                                             std::string token_hash) const {
    return internal::on_blocking_pool(
        impl_,
        [pool = impl_->pool, key_id = std::move(key_id), token_hash = std::move(token_hash)]() -> base::Result<bool> {
            auto lease = ZG_TRY(pool->acquire());
            std::string stored;
            {
                // The inner block ends the life of the SELECT statement before the UPDATE below
                // runs on the same connection.
                auto statement = ZG_TRY(
                    lease->prepare("SELECT token_hash FROM certificate_api_credential WHERE id = 1 AND key_id = ?"));
                ZG_TRY_STATUS(statement.bind({key_id}));
                if (!ZG_TRY(statement.step())) return false;
                stored = ZG_TRY(statement.text(0));
            }
            // A plain == may stop at the first difference, and its timing would then tell how much
            // of the hash matched.
            if (!constant_time_equal(stored, token_hash)) return false;
            // Reached only after a match, so failed attempts do not count as use. The key_id
            // condition matters if a rotation happens after the SELECT: the new key is then not
            // marked as used. An error in this write fails the whole call, even though the hash
            // matched.
            ZG_TRY(lease->execute("UPDATE certificate_api_credential SET last_used_at = ? WHERE id = 1 AND key_id = ?",
                                  {unix_now(), key_id}));
            return true;
        });
}

}  // namespace db
