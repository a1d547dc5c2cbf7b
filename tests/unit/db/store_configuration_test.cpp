// The revisioned configuration row: loading it and revision-checked replacement.

#include <atomic>
#include <limits>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "store_fixture.h"

namespace {

using namespace db_test;

TEST_F(StoreTest, LoadAnswersTheStoredRow) {
    auto store = open();
    auto stored = run(store.load_configuration());
    ASSERT_TRUE(stored) << stored.error().joined();
    EXPECT_EQ(stored->revision, 0);
    EXPECT_EQ(stored->document, kSeed);
}

TEST_F(StoreTest, LoadReportsAMissingRowAndAWrongColumnType) {
    auto store = open();
    Raw raw(db_path());
    // SQLite does not convert a blob literal to text even in a TEXT column, so the row exists but
    // its document has the wrong type.
    ASSERT_EQ(raw.exec("UPDATE configuration SET document = x'7b7d'"), "");
    EXPECT_FALSE(run(store.load_configuration()));
    // With no row at all the load is also an error, not an empty document.
    ASSERT_EQ(raw.exec("DELETE FROM configuration"), "");
    EXPECT_FALSE(run(store.load_configuration()));
}

TEST_F(StoreTest, ReplaceWritesDocumentRevisionAndAuditRowTogether) {
    auto store = open();
    auto replaced = run(store.replace_as("admin", 0, R"({"v":1})"));
    ASSERT_TRUE(replaced) << replaced.error().joined();
    EXPECT_TRUE(*replaced);

    // The first replacement moved the revision to 1, so expecting 0 no longer matches. That is an
    // ordinary answer of false, not an error, and nothing is written.
    auto stale = run(store.replace_as("admin", 0, R"({"v":"stale"})"));
    ASSERT_TRUE(stale);
    EXPECT_FALSE(*stale);

    ASSERT_TRUE(*run(store.replace_as("cli", 1, R"({"v":2})")));
    Raw raw(db_path());
    EXPECT_EQ(raw.rows("SELECT revision, document FROM configuration"),
              (std::vector<std::vector<std::string>>{{"2", R"({"v":2})"}}));
    // The audit detail carries the new revision, not the expected one, and the stale attempt has
    // left no row.
    EXPECT_EQ(audit_rows(raw), (std::vector<std::vector<std::string>>{{"admin", "config.apply", "revision=1"},
                                                                      {"cli", "config.apply", "revision=2"}}));
}

TEST_F(StoreTest, ReplaceRefusesARevisionWithoutSuccessor) {
    auto store = open();
    // The next revision would be 9223372036854775808, which a signed 64-bit column cannot hold, so
    // this is an error and not a mismatch.
    auto overflow = run(store.replace_as("admin", std::numeric_limits<std::int64_t>::max(), "{}"));
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error().message(), "revision overflow");
    // A value beyond the signed range must be refused too; converted to signed it would turn into
    // -1.
    EXPECT_FALSE(run(store.replace_as("admin", std::numeric_limits<std::uint64_t>::max(), "{}")));
    // One below the limit is a valid revision that simply does not match.
    auto below = run(store.replace_as("admin", std::numeric_limits<std::int64_t>::max() - 1, "{}"));
    ASSERT_TRUE(below);
    EXPECT_FALSE(*below);
}

TEST_F(StoreTest, FailingAuditRowUndoesTheReplacement) {
    auto store = open();
    Raw raw(db_path());
    // The audit insert fails for the actor 'boom' alone, so the same store can show both a failing
    // and a working replacement.
    ASSERT_EQ(raw.exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON admin_audit WHEN NEW.actor = 'boom' "
                       "BEGIN SELECT RAISE(ABORT, 'audit refused'); END;"),
              "");
    auto replaced = run(store.replace_as("boom", 0, R"({"lost":true})"));
    ASSERT_FALSE(replaced);
    // The trigger's own text reaches the caller as the error message.
    EXPECT_EQ(replaced.error().message(), "audit refused");
    EXPECT_EQ(raw.rows("SELECT revision, document FROM configuration"),
              (std::vector<std::vector<std::string>>{{"0", kSeed}}));
    // Expecting revision 0 still matches, and the store goes on working after the rollback.
    EXPECT_TRUE(*run(store.replace_as("admin", 0, R"({"kept":true})")));
}

TEST_F(StoreTest, TwoWritersOnTheSameRevisionExactlyOneWins) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // A new directory for each round starts both writers from a store at revision 0.
        TempDir dir;
        auto store =
            *run(db::Store::open(blocking_, dir.path() / "config.sqlite3", kSeed, base::files::DatabaseFile::created));
        asio::io_context io;
        std::map<std::string, base::Result<bool>> outcome;
        for (std::string writer : {"a", "b"}) {
            // The lambda captures nothing and takes the store and the name by value, because
            // coroutine parameters are copied into its frame while captures would vanish with the
            // temporary lambda. The map is passed by reference and outlives io.run().
            asio::co_spawn(
                io,
                [](db::Store store, std::string writer,
                   std::map<std::string, base::Result<bool>>& outcome) -> asio::awaitable<void> {
                    auto result = co_await store.replace_as(writer, 0, R"({"writer":")" + writer + "\"}");
                    outcome.emplace(writer, std::move(result));
                }(store, writer, outcome),
                asio::detached);
        }
        // Returns only when both coroutines have finished, so both outcomes are present
        // afterwards.
        io.run();
        ASSERT_TRUE(outcome.at("a") && outcome.at("b"));
        // Both calls succeeded, so differing values mean one true and one false: one writer won
        // and the other saw a changed revision.
        EXPECT_NE(*outcome.at("a"), *outcome.at("b"));
        const std::string winner = *outcome.at("a") ? "a" : "b";
        // This store was not opened through the fixture, so TearDown does not know it; it is
        // closed here, before its directory is removed.
        run(store.close());

        Raw raw(dir.path() / "config.sqlite3");
        EXPECT_EQ(raw.rows("SELECT revision, document FROM configuration"),
                  (std::vector<std::vector<std::string>>{{"1", R"({"writer":")" + winner + "\"}"}}));
        EXPECT_EQ(audit_rows(raw), (std::vector<std::vector<std::string>>{{winner, "config.apply", "revision=1"}}));
    }
}

TEST_F(StoreTest, ManyRetryingWritersLoseNoUpdate) {
    auto store = open();
    constexpr int kWriters = 8;
    constexpr int kUpdatesEach = 10;
    std::atomic<int> conflicts{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // The writer number is captured by value because the loop goes on changing it; everything
        // else is shared by reference and outlives the joined threads.
        writers.emplace_back([&, w] {
            // The count advances only on a win. A lost race goes round again and loads the newer
            // revision before the next attempt.
            for (int done = 0; done < kUpdatesEach;) {
                auto current = run(store.load_configuration());
                ASSERT_TRUE(current) << current.error().joined();
                auto won = run(store.replace_as("w" + std::to_string(w), static_cast<std::uint64_t>(current->revision),
                                                R"({"by":)" + std::to_string(w) + "}"));
                ASSERT_TRUE(won) << won.error().joined();
                if (*won) {
                    ++done;
                } else {
                    ++conflicts;
                }
            }
        });
    }
    for (auto& t : writers) t.join();

    Raw raw(db_path());
    constexpr int kTotal = kWriters * kUpdatesEach;
    // 8 writers with 10 updates each make 80. The revision started at 0 and rises by one per win,
    // so a lost or doubled update would show here.
    EXPECT_EQ(raw.number("SELECT revision FROM configuration"), kTotal);
    // Every revision was applied exactly once, each with its audit row.
    EXPECT_EQ(raw.number("SELECT count(*) FROM admin_audit WHERE action = 'config.apply'"), kTotal);
    // Each detail names its revision, so 80 different texts mean that no revision was given out
    // twice.
    EXPECT_EQ(raw.number("SELECT count(DISTINCT detail) FROM admin_audit"), kTotal);
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(raw.number("SELECT count(*) FROM admin_audit WHERE actor = 'w" + std::to_string(w) + "'"),
                  kUpdatesEach);
}

}  // namespace
