// Administrator row, sessions, login throttle and preferences.

#include <cctype>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "db/clock.h"
#include "db/secrets.h"
#include "store_fixture.h"

namespace {

using namespace db_test;
using Rows = std::vector<std::vector<std::string>>;

// Times and lifetimes are whole seconds, so 30 days are 2,592,000 and 7 days are 604,800. Tests
// pass the time in as an offset from kT0, which lets them reach an expiry without waiting.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t k30Days = 30 * kDay;
constexpr std::int64_t k7Days = 7 * kDay;
constexpr std::int64_t kT0 = 1'700'000'000;

// Every test on this fixture starts with one administrator named admin at generation 1 and one
// admin.initialize row in the audit table. Exact audit comparisons have to allow for that row or
// filter by action.
class AdminStoreTest : public StoreTest {
protected:
    void SetUp() override {
        store_ = open();
        auto created = run(store_.initialize_admin("admin", "$argon2id$hash", "browser setup"));
        ASSERT_TRUE(created && *created);
    }

    // Separates two outcomes: a store error fails the test here, while an empty result means the
    // store declined to create a session and is handed back for the test to judge. The defaults
    // give a 30-day browser and a 60-second CLI lifetime at generation 1.
    std::optional<db::SessionToken> create(const std::string& kind, std::int64_t now, std::int64_t generation = 1,
                                           std::optional<std::string> replaced = {},
                                           std::int64_t browser_lifetime = k30Days, std::int64_t cli_lifetime = 60) {
        auto token = run(store_.create_session_with_lifetime(kind, generation, std::move(replaced), browser_lifetime,
                                                             cli_lifetime, now));
        EXPECT_TRUE(token) << token.error().joined();
        return token ? *token : std::nullopt;
    }

    // Returns empty when the token is not accepted, which is a normal answer and not an error. A
    // successful call also writes last_seen, so it is not a pure read.
    std::optional<db::Session> validate(const std::string& token, std::int64_t now, std::int64_t lifetime = k30Days) {
        auto session = run(store_.session_at_with_browser_lifetime(token, now, lifetime));
        EXPECT_TRUE(session) << session.error().joined();
        return session ? *session : std::nullopt;
    }

    db::Store store_{nullptr};
};

TEST_F(AdminStoreTest, InitializeOnceThenRecordAnswers) {
    auto again = run(store_.initialize_admin("other", "h2", "local CLI"));
    ASSERT_TRUE(again);
    // A second initialization succeeds as a call but answers false. The record and the single
    // audit row below show that it changed nothing.
    EXPECT_FALSE(*again);

    auto record = run(store_.admin_record());
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->username, "admin");
    EXPECT_EQ((*record)->password_hash, "$argon2id$hash");
    EXPECT_EQ((*record)->generation, 1);
    Raw raw(db_path());
    EXPECT_EQ(audit_rows(raw), (Rows{{"admin", "admin.initialize", "browser setup"}}));
}

// Uses the plain StoreTest fixture, because AdminStoreTest would already have created the
// administrator.
TEST_F(StoreTest, NoAdministratorMeansNoRecordAndNoSession) {
    auto store = open();
    auto record = run(store.admin_record());
    ASSERT_TRUE(record);
    EXPECT_FALSE(*record);
    auto token = run(store.create_session("browser", 1, std::nullopt));
    ASSERT_TRUE(token);
    EXPECT_FALSE(*token);
}

TEST_F(AdminStoreTest, CreatedSessionValidatesAndIsStoredOnlyByHash) {
    auto token = create("browser", kT0);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->token.size(), 64u);
    EXPECT_EQ(token->token_hash, db::secret_hash(token->token));
    EXPECT_EQ(token->csrf_token.size(), 64u);
    EXPECT_EQ(token->username, "admin");
    EXPECT_EQ(token->expires_at, kT0 + k30Days);
    EXPECT_EQ(token->generation, 1);

    // Raw reads the database file directly, so these checks see what was stored and not what the
    // store reports.
    Raw raw(db_path());
    EXPECT_EQ(
        raw.rows(
            "SELECT token_hash, csrf_token, generation, created_at, last_seen, expires_at, kind FROM admin_sessions"),
        (Rows{{token->token_hash, token->csrf_token, "1", std::to_string(kT0), std::to_string(kT0),
               std::to_string(kT0 + k30Days), "browser"}}));
    EXPECT_EQ(raw.rows("SELECT actor, action, detail FROM admin_audit WHERE action = 'session.create'"),
              (Rows{{"admin", "session.create", "browser"}}));

    auto session = validate(token->token, kT0 + 100);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->token_hash, token->token_hash);
    EXPECT_EQ(session->csrf_token, token->csrf_token);
    EXPECT_EQ(session->username, "admin");
    EXPECT_EQ(session->expires_at, kT0 + k30Days);
    EXPECT_EQ(session->generation, 1);
    // Validation moved last_seen forward by 100 seconds, while the expiry above still counts from
    // creation.
    EXPECT_EQ(raw.number("SELECT last_seen FROM admin_sessions"), kT0 + 100);

    EXPECT_FALSE(validate(token->token_hash, kT0 + 100));  // the hash is not a token
    std::string upper = token->token;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A token made of digits alone has no letters to change, so its uppercase form would be the
    // same valid token.
    if (upper != token->token) {
        EXPECT_FALSE(validate(upper, kT0 + 100));
    }
}

TEST_F(AdminStoreTest, StaleGenerationCreatesNothing) {
    // Revoking raises the generation from 1 to 2, so a login that began under generation 1 must
    // leave neither a session nor an audit row.
    ASSERT_TRUE(run(store_.revoke_all_sessions("admin")));
    EXPECT_FALSE(create("browser", kT0, 1));
    Raw raw(db_path());
    EXPECT_EQ(raw.number("SELECT count(*) FROM admin_sessions"), 0);
    EXPECT_EQ(raw.number("SELECT count(*) FROM admin_audit WHERE action = 'session.create'"), 0);
    EXPECT_TRUE(create("browser", kT0, 2));
}

TEST_F(AdminStoreTest, RetentionKeepsFifteenBrowserAndSevenCliBeforeInserting) {
    // All in the same second: the row id decides which is newer.
    std::vector<db::SessionToken> browser;
    // Each creation first trims its kind to the limit and then inserts, so the table settles at
    // one above it. The 17th browser session finds 16 rows, drops browser[0] to reach 15 and
    // inserts, giving 16. The ninth CLI session likewise drops cli[0] and leaves 8. The kinds are
    // counted apart, so the CLI logins remove no browser row.
    for (int i = 0; i < 17; ++i) browser.push_back(*create("browser", kT0));
    std::vector<db::SessionToken> cli;
    for (int i = 0; i < 9; ++i) cli.push_back(*create("cli", kT0, 1, {}, k30Days, 3600));

    Raw raw(db_path());
    EXPECT_EQ(raw.number("SELECT count(*) FROM admin_sessions WHERE kind = 'browser'"), 16);
    EXPECT_EQ(raw.number("SELECT count(*) FROM admin_sessions WHERE kind = 'cli'"), 8);
    EXPECT_FALSE(validate(browser[0].token, kT0 + 1));  // the oldest browser row went
    EXPECT_TRUE(validate(browser[1].token, kT0 + 1));
    EXPECT_TRUE(validate(browser[16].token, kT0 + 1));
    EXPECT_FALSE(validate(cli[0].token, kT0 + 1));
    EXPECT_TRUE(validate(cli[1].token, kT0 + 1));
}

TEST_F(AdminStoreTest, SixteenthBrowserLoginKeepsAllFifteen) {
    // The 16th login finds exactly 15 rows, which is within the limit, so nothing is dropped. The
    // oldest creation time is still kT0.
    for (int i = 0; i < 16; ++i) create("browser", kT0 + i);
    Raw raw(db_path());
    EXPECT_EQ(raw.number("SELECT count(*) FROM admin_sessions"), 16);
    EXPECT_EQ(raw.number("SELECT min(created_at) FROM admin_sessions"), kT0);
}

TEST_F(AdminStoreTest, ReplacedTokenAndDeadSessionsArePrunedOnCreation) {
    auto previous = create("browser", kT0);
    auto old_cli = create("cli", kT0);  // expires at kT0 + 60
    // Two separate rules apply at kT0 + 61: the CLI session ended one second earlier, and the
    // first browser session is still alive but named as the one being replaced. Only the new row
    // remains.
    auto next = create("browser", kT0 + 61, 1, previous->token);
    ASSERT_TRUE(next);
    Raw raw(db_path());
    EXPECT_EQ(raw.rows("SELECT token_hash FROM admin_sessions"), (Rows{{next->token_hash}}));
    (void)old_cli;
}

TEST_F(AdminStoreTest, BrowserLifetimeBoundsAreChecked) {
    auto token = create("browser", kT0);
    // Both bounds are inclusive: 604,799 and 2,592,001 seconds are refused, while 604,800 and
    // 2,592,000 pass. The refusal is an error, so the validate helper, which expects success,
    // cannot be used here.
    for (std::int64_t lifetime : {k7Days - 1, k30Days + 1}) {
        auto refused = run(store_.session_at_with_browser_lifetime(token->token, kT0, lifetime));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "browser session lifetime must be 7..30 days");
    }
    EXPECT_TRUE(validate(token->token, kT0, k7Days));
    EXPECT_TRUE(validate(token->token, kT0, k30Days));
}

TEST_F(AdminStoreTest, BrowserAgeCountsFromCreationAndFollowsTheCurrentLifetime) {
    auto token = create("browser", kT0);
    // The lifetime given at validation decides, not the one used at creation. At ten days old the
    // session fails a 7-day limit, yet the same token passes a 30-day limit one second later, so
    // the first refusal did not delete the row.
    EXPECT_FALSE(validate(token->token, kT0 + 10 * kDay, k7Days));
    auto again = validate(token->token, kT0 + 10 * kDay + 1, k30Days);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->expires_at, kT0 + k30Days);
    // The end is exclusive: at exactly 30 days the session is no longer valid.
    EXPECT_FALSE(validate(token->token, kT0 + k30Days, k30Days));
}

TEST_F(AdminStoreTest, CliSessionLivesFiftyNineSeconds) {
    auto token = run(store_.create_session_with_lifetime("cli", 1, std::nullopt, k30Days, 60, kT0));
    ASSERT_TRUE(token && *token);
    EXPECT_EQ((*token)->expires_at, kT0 + 60);
    // Second 59 is the last valid one. The browser lifetime passed here, 7 or 30 days, does not
    // stretch a CLI session.
    EXPECT_TRUE(validate((*token)->token, kT0 + 59, k7Days));
    EXPECT_FALSE(validate((*token)->token, kT0 + 60, k30Days));
}

TEST_F(AdminStoreTest, CreateSessionUsesTheDefaultLifetimes) {
    auto cli = run(store_.create_session("cli", 1, std::nullopt));
    auto browser = run(store_.create_session("browser", 1, std::nullopt));
    ASSERT_TRUE(cli && *cli && browser && *browser);
    // create_session takes no time argument and uses the real clock, which may tick before
    // unix_now() is read, hence the tolerance of two seconds.
    EXPECT_NEAR(static_cast<double>((*cli)->expires_at - db::unix_now()), 60.0, 2.0);
    EXPECT_NEAR(static_cast<double>((*browser)->expires_at - db::unix_now()), static_cast<double>(k30Days), 2.0);
}

TEST_F(AdminStoreTest, SessionOfAnOlderGenerationIsRefusedWhileItsRowExists) {
    auto token = create("browser", kT0);
    Raw raw(db_path());
    // The generation is changed directly because revoke_all_sessions would delete the row as well.
    // With the row still present and unexpired, only the generation mismatch can cause the
    // refusal.
    ASSERT_EQ(raw.exec("UPDATE administrator SET generation = 2"), "");
    EXPECT_FALSE(validate(token->token, kT0 + 1));
    EXPECT_EQ(raw.number("SELECT count(*) FROM admin_sessions"), 1);
}

TEST_F(AdminStoreTest, EndSessionDeletesAndAuditsEvenWhenAlreadyGone) {
    auto token = create("browser", kT0);
    ASSERT_TRUE(run(store_.end_session(token->token_hash, "admin")));
    // The second call finds no row to delete but still succeeds and adds its own audit entry, so
    // two identical rows are expected. The argument is the token's hash, not the token.
    ASSERT_TRUE(run(store_.end_session(token->token_hash, "admin")));
    Raw raw(db_path());
    EXPECT_EQ(raw.number("SELECT count(*) FROM admin_sessions"), 0);
    EXPECT_EQ(raw.rows("SELECT actor, detail FROM admin_audit WHERE action = 'session.logout'"),
              (Rows{{"admin", "current session"}, {"admin", "current session"}}));
}

TEST_F(AdminStoreTest, RevokeAllRaisesTheGenerationAndDeletesEverySession) {
    create("browser", kT0);
    create("cli", kT0);
    ASSERT_TRUE(run(store_.revoke_all_sessions("admin")));
    // Each call raises the generation, from 1 to 3 in total, and writes an audit row, even though
    // the second has no sessions left to delete.
    ASSERT_TRUE(run(store_.revoke_all_sessions("admin")));
    Raw raw(db_path());
    EXPECT_EQ(raw.number("SELECT generation FROM administrator"), 3);
    EXPECT_EQ(raw.number("SELECT count(*) FROM admin_sessions"), 0);
    EXPECT_EQ(
        raw.number("SELECT count(*) FROM admin_audit WHERE action = 'session.revoke_all' AND detail = 'all sessions'"),
        2);

    // At the largest generation the sessions still go and the generation stays.
    ASSERT_EQ(raw.exec("UPDATE administrator SET generation = 9223372036854775807"), "");
    // The session must be created with the current, largest generation. Otherwise none would
    // exist, and the zero count below would prove nothing.
    create("browser", kT0, std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(run(store_.revoke_all_sessions("admin")));
    EXPECT_EQ(raw.value("SELECT generation FROM administrator"), "9223372036854775807");
    EXPECT_EQ(raw.number("SELECT count(*) FROM admin_sessions"), 0);
}

TEST_F(AdminStoreTest, PasswordResetRaisesGenerationClearsSessionsAndThrottle) {
    create("browser", kT0);
    // Records one attempt so that the throttle row is not already zero and the reset has something
    // to clear.
    ASSERT_TRUE(*run(store_.consume_auth_attempt(kT0)));
    // The caller must name the current generation, which is still 1, so 2 is answered with false.
    // The next reset succeeds with 1, which shows that the refused call did not raise it.
    auto stale = run(store_.reset_admin_password("$new", 2, "browser password change"));
    ASSERT_TRUE(stale);
    EXPECT_FALSE(*stale);

    auto reset = run(store_.reset_admin_password("$new", 1, "browser password change"));
    ASSERT_TRUE(reset && *reset);
    Raw raw(db_path());
    EXPECT_EQ(raw.rows("SELECT password_hash, generation FROM administrator"), (Rows{{"$new", "2"}}));
    EXPECT_EQ(raw.number("SELECT count(*) FROM admin_sessions"), 0);
    EXPECT_EQ(raw.rows("SELECT window_start, attempts FROM auth_throttle"), (Rows{{"0", "0"}}));
    EXPECT_EQ(raw.rows("SELECT actor, detail FROM admin_audit WHERE action = 'admin.password_reset'"),
              (Rows{{"admin", "browser password change"}}));

    ASSERT_EQ(raw.exec("UPDATE administrator SET generation = 9223372036854775807"), "");
    // Unlike revoke_all_sessions, a reset is refused at the largest generation, where no higher
    // number exists to move to, and the old password hash stays.
    auto at_max =
        run(store_.reset_admin_password("$x", std::numeric_limits<std::int64_t>::max(), "local CLI recovery"));
    ASSERT_TRUE(at_max);
    EXPECT_FALSE(*at_max);
    EXPECT_EQ(raw.value("SELECT password_hash FROM administrator"), "$new");
}

TEST_F(AdminStoreTest, ThrottleAllowsTenAttemptsPerSixtySecondWindow) {
    Raw raw(db_path());
    for (int i = 1; i <= 10; ++i) {
        SCOPED_TRACE(i);
        // The offsets run 0, 1, 2, 0, 1 and so on, so time even steps back slightly. All ten
        // attempts still count in the window opened by the first one at kT0.
        auto allowed = run(store_.consume_auth_attempt(kT0 + (i - 1) % 3));
        ASSERT_TRUE(allowed);
        EXPECT_TRUE(*allowed);
    }
    EXPECT_EQ(raw.rows("SELECT window_start, attempts FROM auth_throttle"), (Rows{{std::to_string(kT0), "10"}}));
    // The 11th attempt falls in the last second of the window. It is refused and not counted, so
    // the row keeps 10 attempts.
    EXPECT_FALSE(*run(store_.consume_auth_attempt(kT0 + 59)));
    EXPECT_EQ(raw.rows("SELECT window_start, attempts FROM auth_throttle"), (Rows{{std::to_string(kT0), "10"}}));
    // At 60 seconds a new window opens at this attempt's own time, with the count back at 1.
    EXPECT_TRUE(*run(store_.consume_auth_attempt(kT0 + 60)));
    EXPECT_EQ(raw.rows("SELECT window_start, attempts FROM auth_throttle"), (Rows{{std::to_string(kT0 + 60), "1"}}));
}

TEST_F(AdminStoreTest, ConcurrentAttemptsNeverShareTheLastSlot) {
    asio::io_context io;
    int allowed = 0;
    int refused = 0;
    for (int i = 0; i < 25; ++i) {
        // The lambda takes its data as parameters and captures nothing. Parameters live in the
        // coroutine frame, whereas captures would belong to a temporary lambda object that is gone
        // before the coroutine runs.
        asio::co_spawn(
            io,
            [](db::Store store, int& allowed, int& refused) -> asio::awaitable<void> {
                auto result = co_await store.consume_auth_attempt(kT0);
                if (result && *result) ++allowed;
                if (result && !*result) ++refused;
            }(store_, allowed, refused),
            asio::detached);
    }
    // The coroutines start only here and run on this one thread, so plain int counters are enough.
    // A failed call is counted in neither, so 10 and 15 adding up to 25 also shows that no call
    // returned an error.
    io.run();
    EXPECT_EQ(allowed, 10);
    EXPECT_EQ(refused, 15);
}

TEST_F(AdminStoreTest, PreferencesAreSavedPerAdministratorAndBounded) {
    auto none = run(store_.load_admin_preferences("admin"));
    ASSERT_TRUE(none);
    // Having nothing saved is a successful, empty answer, distinct from a failed load.
    EXPECT_FALSE(*none);

    EXPECT_TRUE(*run(store_.save_admin_preferences("admin", R"({"theme":"dark"})")));
    // A second save replaces the first document, as the load below shows.
    EXPECT_TRUE(*run(store_.save_admin_preferences("admin", R"({"theme":"light"})")));
    EXPECT_EQ(**run(store_.load_admin_preferences("admin")), R"({"theme":"light"})");
    // An unknown username is answered with false on saving and with nothing on loading; neither is
    // an error.
    EXPECT_FALSE(*run(store_.save_admin_preferences("someone", "{}")));
    EXPECT_FALSE(*run(store_.load_admin_preferences("someone")));

    // One byte, 4097 bytes and no bytes all lie outside the accepted length, and they share one
    // message.
    for (const std::string& document : {std::string("x"), std::string(4097, 'x'), std::string()}) {
        auto refused = run(store_.save_admin_preferences("admin", document));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "administrator preferences document is too large");
    }
    // The upper bound of 4096 bytes is inclusive, and this text is not JSON, so a save does not
    // require a valid document. The two bytes below pass as well.
    EXPECT_TRUE(*run(store_.save_admin_preferences("admin", std::string(4096, 'x'))));
    EXPECT_TRUE(*run(store_.save_admin_preferences("admin", "{}")));
}

TEST_F(AdminStoreTest, DeletingTheAdministratorDeletesItsPreferences) {
    ASSERT_TRUE(*run(store_.save_admin_preferences("admin", "{}")));
    // The statement names only the administrator table, so the preferences row has to go as a
    // consequence within the database. The delete runs through the store and not through Raw, so
    // it happens on the store's own connection.
    ASSERT_TRUE(run(store_.transaction([](db::Transaction& tx) -> base::Status {
        ZG_TRY(tx.execute("DELETE FROM administrator WHERE id = 1"));
        return {};
    })));
    Raw raw(db_path());
    EXPECT_EQ(raw.number("SELECT count(*) FROM admin_preferences"), 0);
}

}  // namespace
