// The store's schema: four additive scripts run on every open. Tables from older versions keep
// the columns they have; nothing here alters or drops an existing object.

#include "db/internal/store_impl.h"

namespace db::internal {

namespace {

// CHECK (id = 1) limits configuration, administrator and auth_throttle to one row each. The final
// INSERT creates the throttle row on the first run and leaves its counts alone on later ones.
// admin_sessions must keep its implicit rowid, which create_session_blocking uses to order
// sessions created in the same second. AUTOINCREMENT keeps the ids of deleted audit entries from
// being used again.
constexpr const char* kScript1 = R"sql(-- Additive migration from 0.0.1. The configuration table is never cleared.
CREATE TABLE IF NOT EXISTS configuration (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    revision INTEGER NOT NULL CHECK (revision >= 0),
    document TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS administrator (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    username TEXT NOT NULL UNIQUE,
    password_hash TEXT NOT NULL,
    generation INTEGER NOT NULL DEFAULT 1 CHECK (generation > 0),
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS admin_sessions (
    token_hash TEXT PRIMARY KEY CHECK (length(token_hash) = 64),
    csrf_token TEXT NOT NULL CHECK (length(csrf_token) = 64),
    generation INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    last_seen INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    kind TEXT NOT NULL CHECK (kind IN ('browser', 'cli'))
);
CREATE INDEX IF NOT EXISTS admin_sessions_expiry ON admin_sessions(expires_at);
CREATE TABLE IF NOT EXISTS admin_audit (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    time INTEGER NOT NULL,
    actor TEXT NOT NULL,
    action TEXT NOT NULL,
    detail TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS auth_throttle (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    window_start INTEGER NOT NULL DEFAULT 0,
    attempts INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO auth_throttle(id) VALUES(1);
)sql";

// last_renewed and not_after may be NULL, matching the optional members of CertificateRenewal,
// while the other columns have defaults, so a row can be inserted with its certificate_id alone.
constexpr const char* kScript2 = R"sql(-- Persist non-secret ACME renewal observations so the dashboard is populated
-- immediately after a restart. Provider credentials remain outside SQLite.
CREATE TABLE IF NOT EXISTS certificate_renewals (
    certificate_id TEXT PRIMARY KEY,
    last_checked INTEGER NOT NULL DEFAULT 0,
    next_check INTEGER NOT NULL DEFAULT 0,
    last_renewed INTEGER,
    not_after INTEGER,
    failures INTEGER NOT NULL DEFAULT 0 CHECK (failures >= 0),
    status TEXT NOT NULL DEFAULT '',
    message TEXT NOT NULL DEFAULT ''
);
)sql";

// The cascade works only on connections with foreign_keys on, which Connection::open sets each
// time because SQLite does not store that setting in the file.
constexpr const char* kScript3 =
    R"sql(-- Account-scoped administration UI preferences. These are control-plane view state,
-- separate from the revisioned proxy configuration document.
CREATE TABLE IF NOT EXISTS admin_preferences (
    administrator_id INTEGER PRIMARY KEY CHECK (administrator_id = 1),
    document TEXT NOT NULL CHECK (length(document) BETWEEN 2 AND 4096),
    FOREIGN KEY (administrator_id) REFERENCES administrator(id) ON DELETE CASCADE
);
)sql";

// token_hash takes 64 characters, the length secret_hash gives: 32 digest bytes at two hexadecimal
// digits each.
constexpr const char* kScript4 = R"sql(-- Scoped credential for externally managed certificate deployment. The cleartext
-- token is never persisted; only a SHA-256 digest and non-secret key id are stored.
CREATE TABLE IF NOT EXISTS certificate_api_credential (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    key_id TEXT NOT NULL UNIQUE CHECK (length(key_id) BETWEEN 3 AND 64),
    token_hash TEXT NOT NULL CHECK (length(token_hash) = 64),
    created_at INTEGER NOT NULL,
    last_used_at INTEGER
);
)sql";

}  // namespace

base::Status apply_schema(Connection& connection) {
    // A failing script ends the loop and its error is returned; the caller's transaction is what
    // lets the scripts before it be undone. Further runs find the objects present and change
    // nothing.
    for (const char* script : {kScript1, kScript2, kScript3, kScript4}) ZG_TRY_STATUS(connection.exec(script));
    return {};
}

}  // namespace db::internal
