// Opening: connection settings, the schema of a new store, migration of older stores, refusal
// of newer ones, and closing while a connection is in use.

#include <atomic>
#include <fstream>
#include <chrono>
#include <future>
#include <thread>

#include "store_fixture.h"

namespace {

using namespace db_test;

using Columns = std::vector<std::vector<std::string>>;

// (name, type, notnull, default, pk) of each column.
Columns columns(Raw& raw, const std::string& table) {
    Columns out;
    // SQLite puts the column's position first in each row, so row[0] is skipped and the rest
    // follows in the order given above.
    for (auto& row : raw.rows("PRAGMA table_info(" + table + ")"))
        out.push_back({row[1], row[2], row[3], row[4], row[5]});
    return out;
}

TEST_F(StoreTest, NewFileGetsEveryTableTheIndexTheSeedAndVersion5) {
    open();
    Raw raw(db_path());
    // The filter hides SQLite's own objects, such as the sequence table behind AUTOINCREMENT and
    // the automatic indexes of text primary keys.
    EXPECT_EQ(raw.rows("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name"),
              (Columns{{"index", "admin_sessions_expiry"},
                       {"table", "admin_audit"},
                       {"table", "admin_preferences"},
                       {"table", "admin_sessions"},
                       {"table", "administrator"},
                       {"table", "auth_throttle"},
                       {"table", "certificate_api_credential"},
                       {"table", "certificate_renewals"},
                       {"table", "configuration"}}));
    // The third field of index_info is the column name.
    EXPECT_EQ(raw.rows("PRAGMA index_info(admin_sessions_expiry)")[0][2], "expires_at");
    EXPECT_EQ(raw.value("SELECT tbl_name FROM sqlite_master WHERE name = 'admin_sessions_expiry'"), "admin_sessions");

    EXPECT_EQ(columns(raw, "configuration"), (Columns{{"id", "INTEGER", "0", "NULL", "1"},
                                                      {"revision", "INTEGER", "1", "NULL", "0"},
                                                      {"document", "TEXT", "1", "NULL", "0"}}));
    EXPECT_EQ(columns(raw, "administrator"), (Columns{{"id", "INTEGER", "0", "NULL", "1"},
                                                      {"username", "TEXT", "1", "NULL", "0"},
                                                      {"password_hash", "TEXT", "1", "NULL", "0"},
                                                      {"generation", "INTEGER", "1", "1", "0"},
                                                      {"created_at", "INTEGER", "1", "NULL", "0"}}));
    EXPECT_EQ(columns(raw, "admin_sessions"), (Columns{{"token_hash", "TEXT", "0", "NULL", "1"},
                                                       {"csrf_token", "TEXT", "1", "NULL", "0"},
                                                       {"generation", "INTEGER", "1", "NULL", "0"},
                                                       {"created_at", "INTEGER", "1", "NULL", "0"},
                                                       {"last_seen", "INTEGER", "1", "NULL", "0"},
                                                       {"expires_at", "INTEGER", "1", "NULL", "0"},
                                                       {"kind", "TEXT", "1", "NULL", "0"}}));
    EXPECT_EQ(columns(raw, "admin_audit"), (Columns{{"id", "INTEGER", "0", "NULL", "1"},
                                                    {"time", "INTEGER", "1", "NULL", "0"},
                                                    {"actor", "TEXT", "1", "NULL", "0"},
                                                    {"action", "TEXT", "1", "NULL", "0"},
                                                    {"detail", "TEXT", "1", "NULL", "0"}}));
    // table_info does not show AUTOINCREMENT, so the stored SQL text is searched. With it SQLite
    // does not hand out an id again, even after the row with the highest id is deleted.
    EXPECT_NE(raw.value("SELECT sql FROM sqlite_master WHERE name = 'admin_audit'").find("AUTOINCREMENT"),
              std::string::npos);
    EXPECT_EQ(columns(raw, "auth_throttle"), (Columns{{"id", "INTEGER", "0", "NULL", "1"},
                                                      {"window_start", "INTEGER", "1", "0", "0"},
                                                      {"attempts", "INTEGER", "1", "0", "0"}}));
    // Defaults are reported as SQL text, so an empty string appears as two quotes. The two columns
    // without NOT NULL are those that may have no value yet.
    EXPECT_EQ(columns(raw, "certificate_renewals"), (Columns{{"certificate_id", "TEXT", "0", "NULL", "1"},
                                                             {"last_checked", "INTEGER", "1", "0", "0"},
                                                             {"next_check", "INTEGER", "1", "0", "0"},
                                                             {"last_renewed", "INTEGER", "0", "NULL", "0"},
                                                             {"not_after", "INTEGER", "0", "NULL", "0"},
                                                             {"failures", "INTEGER", "1", "0", "0"},
                                                             {"status", "TEXT", "1", "''", "0"},
                                                             {"message", "TEXT", "1", "''", "0"}}));
    EXPECT_EQ(columns(raw, "admin_preferences"),
              (Columns{{"administrator_id", "INTEGER", "0", "NULL", "1"}, {"document", "TEXT", "1", "NULL", "0"}}));
    // In foreign_key_list, field 2 is the parent table and field 6 is the action on delete:
    // removing the administrator removes the preferences as well.
    EXPECT_EQ(raw.rows("PRAGMA foreign_key_list(admin_preferences)")[0][2], "administrator");
    EXPECT_EQ(raw.rows("PRAGMA foreign_key_list(admin_preferences)")[0][6], "CASCADE");
    EXPECT_EQ(columns(raw, "certificate_api_credential"), (Columns{{"id", "INTEGER", "0", "NULL", "1"},
                                                                   {"key_id", "TEXT", "1", "NULL", "0"},
                                                                   {"token_hash", "TEXT", "1", "NULL", "0"},
                                                                   {"created_at", "INTEGER", "1", "NULL", "0"},
                                                                   {"last_used_at", "INTEGER", "0", "NULL", "0"}}));

    // The single throttle row is created with the schema, starting at zero.
    EXPECT_EQ(raw.rows("SELECT id, window_start, attempts FROM auth_throttle"), (Columns{{"1", "0", "0"}}));
    EXPECT_EQ(raw.rows("SELECT id, revision, document FROM configuration"), (Columns{{"1", "0", kSeed}}));
    EXPECT_EQ(raw.number("PRAGMA user_version"), 5);
    // Write-ahead logging is recorded in the file and would be seen by this separate connection,
    // so "delete" shows that the store uses a rollback journal.
    EXPECT_EQ(raw.value("PRAGMA journal_mode"), "delete");
}

TEST_F(StoreTest, ConstraintsOfTheSchemaAreEnforced) {
    auto store = open();
    Raw raw(db_path());
    // This row has to exist before the refusals are tried: without it the update to generation 0
    // would touch nothing and succeed.
    ASSERT_EQ(raw.exec("INSERT INTO administrator(id, username, password_hash, created_at) VALUES(1, 'admin', 'h', 0)"),
              "");
    // Long enough for the 64-character checks, so a row using it can fail only for the value under
    // test.
    const std::string hex64(64, 'a');
    const struct {
        const char* name;
        std::string sql;
    } refused[] = {
        {"second configuration row", "INSERT INTO configuration VALUES(2, 0, '{}')"},
        {"negative revision", "UPDATE configuration SET revision = -1"},
        {"zero generation", "UPDATE administrator SET generation = 0"},
        {"session kind", "INSERT INTO admin_sessions VALUES('" + hex64 + "', '" + hex64 + "', 1, 0, 0, 0, 'robot')"},
        {"short token hash", "INSERT INTO admin_sessions VALUES('abc', '" + hex64 + "', 1, 0, 0, 0, 'cli')"},
        {"preferences of one character", "INSERT INTO admin_preferences VALUES(1, 'x')"},
        {"preferences of 4097 characters", "INSERT INTO admin_preferences VALUES(1, '" + std::string(4097, 'x') + "')"},
        {"key id of 2 characters", "INSERT INTO certificate_api_credential VALUES(1, 'ab', '" + hex64 + "', 0, NULL)"},
        {"key id of 65 characters",
         "INSERT INTO certificate_api_credential VALUES(1, '" + std::string(65, 'k') + "', '" + hex64 + "', 0, NULL)"},
        {"negative failures", "INSERT INTO certificate_renewals(certificate_id, failures) VALUES('c', -1)"},
    };
    // Every statement has to fail; which error text SQLite gives does not matter, only that it is
    // not empty.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(raw.exec(c.sql), "");
    }
    // Counterparts of the refused rows: the same session with the kind 'cli', and a key id of 3
    // characters where 2 were too few. Their success shows that the refusals came from the changed
    // value and not from a badly formed statement.
    EXPECT_EQ(raw.exec("INSERT INTO admin_sessions VALUES('" + hex64 + "', '" + hex64 + "', 1, 0, 0, 0, 'cli')"), "");
    EXPECT_EQ(raw.exec("INSERT INTO certificate_api_credential VALUES(1, 'abc', '" + hex64 + "', 0, NULL)"), "");
}

TEST_F(StoreTest, ReopeningWithAnotherSeedKeepsTheStoredDocument) {
    auto first = open();
    ASSERT_TRUE(run(first.replace_as("admin", 0, R"({"changed":true})")));
    // Closes the first store before the file is opened again. The fixture holds a copy and closes
    // it once more in TearDown, so close has to accept being called twice.
    run(first.close());
    // The file now counts as found and already holds its row, so the different seed must be
    // ignored.
    open(R"({"other":"seed"})", base::files::DatabaseFile::found);
    Raw raw(db_path());
    EXPECT_EQ(raw.rows("SELECT revision, document FROM configuration"), (Columns{{"1", R"({"changed":true})"}}));
}

TEST_F(StoreTest, VersionZeroStoreFromTheFirstReleaseIsMigratedAndKeepsItsRows) {
    {
        // The version is never set here, so it stays at SQLite's default of 0. The block ends the
        // direct connection before the store opens the file.
        Raw raw(db_path());
        // The first release had only the configuration table (here with a column later versions lack).
        ASSERT_EQ(raw.exec("CREATE TABLE configuration (id INTEGER PRIMARY KEY CHECK (id = 1), "
                           "revision INTEGER NOT NULL CHECK (revision >= 0), document TEXT NOT NULL, note TEXT);"
                           "INSERT INTO configuration VALUES(1, 7, '{\"old\":true}', 'kept');"),
                  "");
    }
    auto store = open(kSeed, base::files::DatabaseFile::found);
    Raw raw(db_path());
    // Reading the extra column proves that the old table was kept as it stood, not rebuilt from
    // the current definition.
    EXPECT_EQ(raw.rows("SELECT revision, document, note FROM configuration"),
              (Columns{{"7", R"({"old":true})", "kept"}}));
    EXPECT_EQ(raw.number("PRAGMA user_version"), 5);
    // The old configuration table plus seven new ones make 8, the same set that a new file gets.
    EXPECT_EQ(raw.number("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"), 8);
    EXPECT_EQ(raw.rows("SELECT id, window_start, attempts FROM auth_throttle"), (Columns{{"1", "0", "0"}}));
}

// Scripts 1 and 2 as a version 3 store had them: no preferences, no certificate-API credential.
constexpr const char* kVersion3Schema = R"sql(
CREATE TABLE configuration (id INTEGER PRIMARY KEY CHECK (id = 1), revision INTEGER NOT NULL CHECK (revision >= 0), document TEXT NOT NULL);
CREATE TABLE administrator (id INTEGER PRIMARY KEY CHECK (id = 1), username TEXT NOT NULL UNIQUE, password_hash TEXT NOT NULL, generation INTEGER NOT NULL DEFAULT 1 CHECK (generation > 0), created_at INTEGER NOT NULL);
CREATE TABLE admin_sessions (token_hash TEXT PRIMARY KEY CHECK (length(token_hash) = 64), csrf_token TEXT NOT NULL CHECK (length(csrf_token) = 64), generation INTEGER NOT NULL, created_at INTEGER NOT NULL, last_seen INTEGER NOT NULL, expires_at INTEGER NOT NULL, kind TEXT NOT NULL CHECK (kind IN ('browser', 'cli')));
CREATE INDEX admin_sessions_expiry ON admin_sessions(expires_at);
CREATE TABLE admin_audit (id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER NOT NULL, actor TEXT NOT NULL, action TEXT NOT NULL, detail TEXT NOT NULL);
CREATE TABLE auth_throttle (id INTEGER PRIMARY KEY CHECK (id = 1), window_start INTEGER NOT NULL DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0);
INSERT INTO auth_throttle VALUES(1, 500, 3);
CREATE TABLE certificate_renewals (certificate_id TEXT PRIMARY KEY, last_checked INTEGER NOT NULL DEFAULT 0, next_check INTEGER NOT NULL DEFAULT 0, last_renewed INTEGER, not_after INTEGER, failures INTEGER NOT NULL DEFAULT 0 CHECK (failures >= 0), status TEXT NOT NULL DEFAULT '', message TEXT NOT NULL DEFAULT '');
INSERT INTO configuration VALUES(1, 42, '{"v":3}');
INSERT INTO administrator VALUES(1, 'admin', 'hash', 4, 100);
INSERT INTO admin_audit(time, actor, action, detail) VALUES(100, 'admin', 'config.apply', 'revision=42');
INSERT INTO certificate_renewals(certificate_id, failures) VALUES('www', 2);
PRAGMA user_version = 3;
)sql";

TEST_F(StoreTest, VersionThreeStoreGainsTheNewTablesAndKeepsEverythingElse) {
    {
        Raw raw(db_path());
        // The script sets its version to 3 in its last statement, so the store sees a finished
        // version 3 file.
        ASSERT_EQ(raw.exec(kVersion3Schema), "");
    }
    auto store = open(kSeed, base::files::DatabaseFile::found);
    Raw raw(db_path());
    EXPECT_EQ(raw.number("PRAGMA user_version"), 5);
    // These two tables are what a version 3 store lacks.
    EXPECT_EQ(
        raw.number(
            "SELECT count(*) FROM sqlite_master WHERE name IN ('admin_preferences', 'certificate_api_credential')"),
        2);
    EXPECT_EQ(raw.rows("SELECT revision, document FROM configuration"), (Columns{{"42", R"({"v":3})"}}));
    EXPECT_EQ(raw.rows("SELECT username, generation FROM administrator"), (Columns{{"admin", "4"}}));
    // The values 500 and 3 were chosen to differ from the starting zeros, so a migration that
    // reset the throttle row would be noticed.
    EXPECT_EQ(raw.rows("SELECT window_start, attempts FROM auth_throttle"), (Columns{{"500", "3"}}));
    EXPECT_EQ(raw.rows("SELECT detail FROM admin_audit"), (Columns{{"revision=42"}}));
    EXPECT_EQ(raw.rows("SELECT certificate_id, failures FROM certificate_renewals"), (Columns{{"www", "2"}}));
}

// A file that was already there is a store only when it holds the configuration row: anything
// else is refused and left exactly as it was, never seeded as a new installation.
TEST_F(StoreTest, FoundFileThatIsNoStoreIsRefusedAndLeftUntouched) {
    // All three messages end with this same advice; only the reason before it differs.
    const std::string advice = "; restore it from a backup, or move it away to set up a new installation";
    struct Case {
        const char* name;
        const char* sql;  // run on the file first; nullptr leaves it empty
        std::string message;
    };
    // The last case already carries the current version 5, which shows that the version number
    // alone does not make a file a store: the configuration row has to be there.
    const Case cases[] = {
        {"emptied file", nullptr, "the file is empty" + advice},
        {"database of another program", "CREATE TABLE notes (text TEXT); INSERT INTO notes VALUES('x');",
         "the file holds no stored configuration" + advice},
        {"configuration table without its row",
         "CREATE TABLE configuration (id INTEGER PRIMARY KEY, revision INTEGER NOT NULL, document TEXT NOT NULL);"
         "PRAGMA user_version = 5;",
         "the file holds no stored configuration" + advice},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own directory, so no file or journal from an earlier case can affect
        // it.
        TempDir dir;
        const fs::path path = dir.path() / "config.sqlite3";
        std::vector<std::vector<std::string>> before;
        // The direct connection lives only in this block and is closed before the store opens the
        // file.
        if (c.sql) {
            Raw raw(path);
            ASSERT_EQ(raw.exec(c.sql), "");
            before = raw.rows("SELECT type, name FROM sqlite_master");
        } else {
            // Opening and closing the stream creates a file of zero bytes.
            std::ofstream(path).close();
        }
        const auto size = fs::file_size(path);
        // Calls Store::open directly because the fixture's open() throws on failure, and here the
        // error itself is examined.
        auto store = run(db::Store::open(blocking_, path, kSeed, base::files::DatabaseFile::found));
        ASSERT_FALSE(store);
        // Comparing the whole chain also checks that no further messages are wrapped around the
        // reason.
        EXPECT_EQ(store.error().chain(), std::vector<std::string>{c.message});
        // An unchanged size means that no schema was written, which matters most for the empty
        // file: it must still be empty.
        EXPECT_EQ(fs::file_size(path), size);
        if (c.sql) {
            Raw raw(path);
            EXPECT_EQ(raw.rows("SELECT type, name FROM sqlite_master"), before);
        }
    }
}

TEST_F(StoreTest, CreatedFileIsSeeded) {
    // The same empty file that is refused as found is set up as a new store when the caller says
    // it was just created.
    std::ofstream(db_path()).close();
    open(kSeed, base::files::DatabaseFile::created);
    Raw raw(db_path());
    EXPECT_EQ(raw.rows("SELECT revision, document FROM configuration"), (Columns{{"0", kSeed}}));
}

TEST_F(StoreTest, NegativeVersionIsBroughtToTheCurrentSchema) {
    {
        Raw raw(db_path());
        // Setting the version is enough to make SQLite create the file. It holds no tables, and
        // its version lies below the lowest migration step.
        ASSERT_EQ(raw.exec("PRAGMA user_version = -1"), "");
    }
    open();
    Raw raw(db_path());
    EXPECT_EQ(raw.number("PRAGMA user_version"), 5);
}

TEST_F(StoreTest, NewerVersionIsRefusedAndLeftUntouched) {
    {
        Raw raw(db_path());
        // Version 6 is one above the current 5, the nearest version that has to be refused.
        ASSERT_EQ(raw.exec("CREATE TABLE future (x INTEGER); PRAGMA user_version = 6;"), "");
    }
    auto store = run(db::Store::open(blocking_, db_path(), kSeed, base::files::DatabaseFile::created));
    ASSERT_FALSE(store);
    // The refusal applies even though the file is passed as created: the version decides before
    // anything is seeded.
    EXPECT_EQ(store.error().chain(),
              std::vector<std::string>{"database schema is newer than this binary; refusing downgrade"});
    Raw raw(db_path());
    EXPECT_EQ(raw.number("PRAGMA user_version"), 6);
    // The foreign table is still the only object, so no table was added before the version was
    // checked.
    EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master"), (Columns{{"future"}}));
}

TEST_F(StoreTest, FileThatCannotBeOpenedFailsTheOpen) {
    // SQLite can create a missing file but not a missing directory, so the open fails whatever the
    // file state says.
    auto store = run(db::Store::open(blocking_, dir_.path() / "missing" / "config.sqlite3", kSeed,
                                     base::files::DatabaseFile::created));
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), "unable to open database file");
}

TEST_F(StoreTest, FailedMigrationRollsEverythingBack) {
    {
        Raw raw(db_path());
        // A view under a table name makes script 1's "CREATE TABLE IF NOT EXISTS" a no-op, and the
        // throttle insert that follows fails, after some tables have been created.
        ASSERT_EQ(raw.exec("CREATE VIEW auth_throttle AS SELECT 1 AS id;"), "");
    }
    auto store = run(db::Store::open(blocking_, db_path(), kSeed, base::files::DatabaseFile::created));
    ASSERT_FALSE(store);
    Raw raw(db_path());
    // SQLite undoes table creation on rollback like any other change. The version is still 0 and
    // only the view remains, so the tables made before the failure are gone and a later open would
    // start from the same state.
    EXPECT_EQ(raw.number("PRAGMA user_version"), 0);
    EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master"), (Columns{{"auth_throttle"}}));
}

// One thread keeps a transaction open while another closes the store. Two promises fix the order:
// the first reports that the transaction is running, the second lets it finish.
TEST_F(StoreTest, CloseWaitsForTheConnectionInUseThenRefusesWork) {
    auto store = open();
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::thread holder([&] {
        // The audit row is written only after the wait, when closing has already begun, so its
        // presence at the end proves that work in progress may still write and commit.
        auto status = run(store.transaction([&](db::Transaction& tx) -> base::Status {
            entered.set_value();
            released.wait();
            return db::audit_tx(tx, "holder", "test.hold", "committed while closing");
        }));
        EXPECT_TRUE(status) << status.error().joined();
    });
    // Without this wait the closer could run first, and the holder's transaction would be refused
    // instead of holding close back.
    entered.get_future().wait();

    std::atomic<bool> closed{false};
    std::thread closer([&] {
        run(store.close());
        closed = true;
    });
    // Gives the closer time to reach close(). Both checks below depend on it: that close is still
    // waiting, and that the pool already refuses new work.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(closed);  // still waiting for the holder
    // New work is turned away as soon as closing starts, not only once it is complete.
    auto refused = run(store.admin_record());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "database connection pool is closed");

    // Must come before the joins: the holder waits for this signal and the closer waits for the
    // holder, so joining first would block forever.
    release.set_value();
    holder.join();
    closer.join();
    EXPECT_TRUE(closed);
    Raw raw(db_path());
    EXPECT_EQ(raw.value("SELECT detail FROM admin_audit WHERE action = 'test.hold'"), "committed while closing");
    // The store stays closed after the last connection has been returned.
    EXPECT_FALSE(run(store.audit("a", "b", "c")));
}

TEST_F(StoreTest, CopiesShareOnePool) {
    auto store = open();
    db::Store copy = store;
    // Closing through the copy is enough: the load through the original handle below fails, so a
    // caller that closes one copy ends the work of every other.
    run(copy.close());
    EXPECT_FALSE(run(store.load_configuration()));
}

}  // namespace
