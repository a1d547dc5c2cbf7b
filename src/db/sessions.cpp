// Administration sessions: creation with retention, validation, ending one, revoking all.

#include "base/saturating.h"
#include "db/clock.h"
#include "db/internal/store_impl.h"
#include "db/secrets.h"

namespace db {

namespace {

constexpr std::int64_t kMinBrowserLifetime = 604800;   // 7 days
constexpr std::int64_t kMaxBrowserLifetime = 2592000;  // 30 days

struct NewSession {
    std::string kind;
    std::int64_t generation = 0;
    std::optional<std::string> replaced_token;
    std::int64_t browser_lifetime = 0;
    std::int64_t cli_lifetime = 0;
    std::int64_t now = 0;
};

// Creates a session in one write transaction: confirm the generation, clear out old sessions,
// insert the new row and append the audit entry. An empty optional means the generation no longer
// matches; other failures are errors. An early return rolls back first and then returns the
// connection, since transaction is destroyed before lease.
base::Result<std::optional<SessionToken>> create_session_blocking(internal::ConnectionPool& pool,
                                                                  const NewSession& request) {
    const std::int64_t now = request.now;
    // Made before a connection is leased, so the write lock is not held meanwhile and a failure
    // leaves the database untouched.
    std::string token = ZG_TRY(random_secret());
    std::string token_hash = secret_hash(token);
    std::string csrf_token = ZG_TRY(random_secret());
    const bool cli = request.kind == "cli";
    const std::int64_t expires_at = base::saturating_add(now, cli ? request.cli_lifetime : request.browser_lifetime);

    auto lease = ZG_TRY(pool.acquire());
    internal::WriteTransaction transaction(*lease);
    ZG_TRY_STATUS(transaction.begin());
    // Assigns generation to itself only to count matching rows: 1 when the caller's generation is
    // current, 0 when revoke_all_sessions has raised it since or there is no administrator.
    const auto current = ZG_TRY(lease->execute(
        "UPDATE administrator SET generation = generation WHERE id = 1 AND generation = ?", {request.generation}));
    if (current == 0) {
        transaction.rollback();
        return std::optional<SessionToken>{};
    }
    auto select = ZG_TRY(lease->prepare("SELECT username FROM administrator WHERE id = 1"));
    if (!ZG_TRY(select.step())) return base::fail("administrator row disappeared");
    std::string username = ZG_TRY(select.text(0));

    // A browser session is also judged by the lifetime of this request: created at 1000 with
    // 604800 seconds, it goes once now is 605800, even if its stored expires_at is later.
    ZG_TRY(
        lease->execute("DELETE FROM admin_sessions WHERE expires_at <= ? OR (kind = 'browser' AND created_at + ? <= ?)",
                       {now, request.browser_lifetime, now}));
    // The caller passes the plain token, but the table is keyed by hash. Deleting it before the
    // trim below keeps it from taking one of the retained places.
    if (request.replaced_token)
        ZG_TRY(
            lease->execute("DELETE FROM admin_sessions WHERE token_hash = ?", {secret_hash(*request.replaced_token)}));
    // Keeps the newest 7 cli or 15 browser sessions, so the insert below brings the kind to at
    // most 8 or 16. LIMIT -1 means no limit, which SQLite needs before an OFFSET; rowid settles
    // equal created_at values.
    ZG_TRY(lease->execute(
        "DELETE FROM admin_sessions WHERE token_hash IN (SELECT token_hash FROM admin_sessions WHERE kind = ? "
        "ORDER BY created_at DESC, rowid DESC LIMIT -1 OFFSET ?)",
        {request.kind, std::int64_t{cli ? 7 : 15}}));
    ZG_TRY(lease->execute(
        "INSERT INTO admin_sessions(token_hash, csrf_token, generation, created_at, last_seen, expires_at, kind) "
        "VALUES(?, ?, ?, ?, ?, ?, ?)",
        {token_hash, csrf_token, request.generation, now, now, expires_at, request.kind}));
    ZG_TRY_STATUS(internal::append_audit(*lease, username, "session.create", request.kind));
    ZG_TRY_STATUS(transaction.commit());

    // Built after the commit, so the plain token is returned only for a session that was stored.
    SessionToken created;
    created.token = std::move(token);
    created.token_hash = std::move(token_hash);
    created.csrf_token = std::move(csrf_token);
    created.username = std::move(username);
    created.expires_at = expires_at;
    created.generation = request.generation;
    return std::optional<SessionToken>(std::move(created));
}

}  // namespace

asio::awaitable<base::Result<std::optional<SessionToken>>> Store::create_session_with_lifetime(
    std::string kind, std::int64_t generation, std::optional<std::string> replaced_token, std::int64_t browser_lifetime,
    std::int64_t cli_lifetime, std::optional<std::int64_t> now) const {
    // The time is fixed here, so waiting for a thread or a connection does not move created_at.
    NewSession request{std::move(kind),  generation,   std::move(replaced_token),
                       browser_lifetime, cli_lifetime, now.value_or(unix_now())};
    return internal::on_blocking_pool(
        impl_, [pool = impl_->pool, request = std::move(request)] { return create_session_blocking(*pool, request); });
}

asio::awaitable<base::Result<std::optional<SessionToken>>> Store::create_session(
    std::string kind, std::int64_t generation, std::optional<std::string> replaced_token) const {
    // Browser sessions get 30 days and cli sessions 60 seconds.
    return create_session_with_lifetime(std::move(kind), generation, std::move(replaced_token), 2592000, 60);
}

asio::awaitable<base::Result<std::optional<Session>>> Store::session_at_with_browser_lifetime(
    std::string token, std::int64_t now, std::int64_t browser_lifetime) const {
    return internal::on_blocking_pool(
        impl_,
        [pool = impl_->pool, token = std::move(token), now,
         browser_lifetime]() -> base::Result<std::optional<Session>> {
            // Both bounds are accepted: 604800 and 2592000 pass, 604799 fails before the database
            // is touched.
            if (browser_lifetime < kMinBrowserLifetime || browser_lifetime > kMaxBrowserLifetime)
                return base::fail("browser session lifetime must be 7..30 days");
            const std::string token_hash = secret_hash(token);
            auto lease = ZG_TRY(pool->acquire());
            // Checks and refreshes in one statement, so no other writer can come between. Browser
            // expiry is counted from created_at, so use does not extend it, but a changed lifetime
            // takes effect here. The old expires_at must still lie ahead, so a longer lifetime
            // does not revive an expired session. The generation test rejects sessions made under
            // an earlier generation.
            auto statement = ZG_TRY(
                lease->prepare("UPDATE admin_sessions SET last_seen = ?, "
                               "expires_at = CASE WHEN kind = 'browser' THEN created_at + ? ELSE expires_at END "
                               "WHERE token_hash = ? AND expires_at > ? AND (kind <> 'browser' OR created_at + ? > ?) "
                               "AND generation = (SELECT generation FROM administrator WHERE id = 1) "
                               "RETURNING csrf_token, expires_at, generation, "
                               "(SELECT username FROM administrator WHERE id = 1) AS username"));
            ZG_TRY_STATUS(statement.bind({now, browser_lifetime, token_hash, now, browser_lifetime, now}));
            if (!ZG_TRY(statement.step())) return std::optional<Session>{};
            Session session;
            session.token_hash = token_hash;
            session.csrf_token = ZG_TRY(statement.text(0));
            session.expires_at = ZG_TRY(statement.integer(1));
            session.generation = ZG_TRY(statement.integer(2));
            session.username = ZG_TRY(statement.text(3));
            // Finish the statement so its change is written before the connection goes back.
            ZG_TRY(statement.run());
            return std::optional<Session>(std::move(session));
        });
}

asio::awaitable<base::Status> Store::end_session(std::string token_hash, std::string actor) const {
    return internal::on_blocking_pool(
        impl_, [pool = impl_->pool, token_hash = std::move(token_hash), actor = std::move(actor)]() -> base::Status {
            auto lease = ZG_TRY(pool->acquire());
            internal::WriteTransaction transaction(*lease);
            ZG_TRY_STATUS(transaction.begin());
            // Deleting no row is not an error, so ending a session that is already gone still
            // writes the audit entry.
            ZG_TRY(lease->execute("DELETE FROM admin_sessions WHERE token_hash = ?", {token_hash}));
            ZG_TRY_STATUS(internal::append_audit(*lease, actor, "session.logout", "current session"));
            return transaction.commit();
        });
}

asio::awaitable<base::Status> Store::revoke_all_sessions(std::string actor) const {
    return internal::on_blocking_pool(impl_, [pool = impl_->pool, actor = std::move(actor)]() -> base::Status {
        auto lease = ZG_TRY(pool->acquire());
        internal::WriteTransaction transaction(*lease);
        ZG_TRY_STATUS(transaction.begin());
        // At the largest generation nothing changes and the sessions are still deleted.
        ZG_TRY(lease->execute(
            "UPDATE administrator SET generation = generation + 1 WHERE id = 1 AND generation < 9223372036854775807"));
        // Deleting alone would not stop a creation already under way with the old generation; the
        // number raised above makes its check in create_session_blocking match no row.
        ZG_TRY(lease->execute("DELETE FROM admin_sessions"));
        ZG_TRY_STATUS(internal::append_audit(*lease, actor, "session.revoke_all", "all sessions"));
        return transaction.commit();
    });
}

}  // namespace db
