// The audit writer (own transaction and the caller's), trimming, and the recent-audit query.

#include <chrono>

#include "db/clock.h"
#include "store_fixture.h"

namespace {

using namespace db_test;
using Rows = std::vector<std::vector<std::string>>;

// Reads the clock on both sides of the write, so the stored time only has to fall between the two
// readings and the test does not depend on how long the insert takes.
TEST_F(StoreTest, AuditRowCarriesTheCurrentTimeAndTheTexts) {
    auto store = open();
    const auto before = db::unix_now();
    ASSERT_TRUE(run(store.audit("admin", "cache.purge", "all")));
    const auto after = db::unix_now();
    Raw raw(db_path());
    EXPECT_EQ(audit_rows(raw), (Rows{{"admin", "cache.purge", "all"}}));
    const auto time = raw.number("SELECT time FROM admin_audit");
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
}

TEST(UnixSeconds, ClockBeforeTheEpochGivesZero) {
    using namespace std::chrono;
    // A day before the epoch would be -86400 seconds; the result stops at 0.
    EXPECT_EQ(db::unix_seconds(system_clock::time_point(-seconds(86400))), 0);
    // One nanosecond early is the edge case: rounding down would give -1, yet 0 is required.
    EXPECT_EQ(db::unix_seconds(system_clock::time_point(-nanoseconds(1))), 0);
    // The fraction is dropped, not rounded: 1700000000.999 gives 1700000000.
    EXPECT_EQ(db::unix_seconds(system_clock::time_point(seconds(1700000000) + milliseconds(999))), 1700000000);
}

TEST_F(StoreTest, LogKeepsTheNewestTenThousandRows) {
    auto store = open();
    // 10,005 rows written one by one through the writer, then two more in their own transactions.
    ASSERT_TRUE(run(store.transaction([](db::Transaction& tx) -> base::Status {
        for (int i = 1; i <= 10005; ++i) ZG_TRY_STATUS(db::audit_tx(tx, "admin", "test.fill", std::to_string(i)));
        return {};
    })));
    Raw raw(db_path());
    // 10,005 rows less the 10,000 kept means ids 1 to 5 are trimmed, so the lowest id left is 6.
    EXPECT_EQ(raw.rows("SELECT count(*), min(id), max(id) FROM admin_audit"), (Rows{{"10000", "6", "10005"}}));

    ASSERT_TRUE(run(store.audit("admin", "test.more", "a")));
    ASSERT_TRUE(run(store.audit("admin", "test.more", "b")));
    // Each single write trims as well: two more rows push out ids 6 and 7, leaving 8 to 10007.
    EXPECT_EQ(raw.rows("SELECT count(*), min(id), max(id) FROM admin_audit"), (Rows{{"10000", "8", "10007"}}));
}

TEST_F(StoreTest, FailedCallerTransactionLeavesNoAuditRow) {
    auto store = open();
    auto status = run(store.transaction([](db::Transaction& tx) -> base::Status {
        ZG_TRY(tx.execute("UPDATE configuration SET document = ? WHERE id = 1", {std::string("{}")}));
        ZG_TRY_STATUS(db::audit_tx(tx, "admin", "test.change", "x"));
        // Both statements before this succeeded; returning an error is what makes the transaction
        // roll back the update and the audit row together.
        return base::fail("caller gave up");
    }));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "caller gave up");
    Raw raw(db_path());
    EXPECT_EQ(raw.number("SELECT count(*) FROM admin_audit"), 0);
    EXPECT_EQ(raw.value("SELECT document FROM configuration"), kSeed);
}

TEST_F(StoreTest, FailedAuditInsertLeavesNoRow) {
    auto store = open();
    Raw raw(db_path());
    // The trigger refuses only the actor 'boom', which makes SQLite itself fail the insert.
    ASSERT_EQ(raw.exec("CREATE TRIGGER refuse_boom BEFORE INSERT ON admin_audit WHEN NEW.actor = 'boom' "
                       "BEGIN SELECT RAISE(ABORT, 'audit refused'); END;"),
              "");
    EXPECT_FALSE(run(store.audit("boom", "x", "y")));
    EXPECT_EQ(raw.number("SELECT count(*) FROM admin_audit"), 0);
}

TEST_F(StoreTest, TransactionBindsValuesAndNeverSplicesThem) {
    auto store = open();
    const std::string hostile = "x'); DROP TABLE admin_audit; --";
    // The quote in the text would end an SQL literal if it were spliced in. Reading all three
    // columns back unchanged shows they were stored as plain data.
    ASSERT_TRUE(run(store.audit(hostile, hostile, hostile)));
    Raw raw(db_path());
    EXPECT_EQ(audit_rows(raw), (Rows{{hostile, hostile, hostile}}));
}

TEST_F(StoreTest, RecentAuditAnswersTheNewestHundredNewestFirst) {
    auto store = open();
    auto empty = run(store.recent_audit());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    ASSERT_TRUE(run(store.transaction([](db::Transaction& tx) -> base::Status {
        for (int i = 1; i <= 150; ++i) ZG_TRY_STATUS(db::audit_tx(tx, "a" + std::to_string(i), "act", "d"));
        return {};
    })));
    auto entries = run(store.recent_audit());
    ASSERT_TRUE(entries) << entries.error().joined();
    // Of 150 rows the newest 100 are answered, so the list runs from id 150 down to id 51.
    ASSERT_EQ(entries->size(), 100u);
    EXPECT_EQ(entries->front().id, 150);
    EXPECT_EQ(entries->front().actor, "a150");
    EXPECT_EQ(entries->back().id, 51);
    EXPECT_EQ(entries->front().action, "act");
    EXPECT_EQ(entries->front().detail, "d");
    EXPECT_GT(entries->front().time, 0);
}

TEST_F(StoreTest, RecentAuditFailsOnAnUnreadableRow) {
    auto store = open();
    Raw raw(db_path());
    // SQLite cannot turn 'soon' into a number, so the INTEGER column keeps it as text. One such
    // row fails the whole query; it is not skipped.
    ASSERT_EQ(raw.exec("INSERT INTO admin_audit(time, actor, action, detail) VALUES('soon', 'a', 'b', 'c')"), "");
    EXPECT_FALSE(run(store.recent_audit()));
}

}  // namespace
