// The credential service over a real store: the setup token at creation, the worker permits,
// the two throttle windows, login and password change.

#include <gtest/gtest.h>

#include <filesystem>

#include "admin/credentials.h"
#include "auth/files.h"
#include "auth/secrets.h"
#include "auth/password.h"
#include "unit/db/store_fixture.h"

namespace {

using db_test::run;

// The attempt tests show that limits are kept per address, so tests needing a second client use a
// neighbouring address.
const net::IpAddress kClient = net::IpAddress::v4(192, 0, 2, 7);

// The base fixture supplies the temporary directory, the worker pool and the opened stores. Tests
// take stores_.front() only after create(), because create() is what calls open().
class AuthServiceTest : public db_test::StoreTest {
protected:
    // Runs the asynchronous factory to its end and turns a failure into an exception. The function
    // returns a value, so the ASSERT macros, which need a void function, cannot be used here; the
    // throw fails the test instead.
    std::shared_ptr<admin::Credentials> create() {
        auto made = run(admin::Credentials::create(open(), dir_.path(), blocking_));
        if (!made) throw std::runtime_error(made.error().joined());
        return *made;
    }
    static base::SecretBuffer secret(std::string_view text) { return base::SecretBuffer(text); }
};

TEST_F(AuthServiceTest, HoldsTheSetupTokenOnlyWithoutAnAdministrator) {
    auto service = create();
    EXPECT_TRUE(service->holds_setup_token());
    auto token = auth::files::load_setup_token(dir_.path());
    ASSERT_TRUE(token);
    EXPECT_TRUE(service->setup_token_matches(*token));
    // Losing just the first character is enough for a refusal, and so is an empty string: a
    // partial token does not count.
    EXPECT_FALSE(service->setup_token_matches(token->substr(1)));
    EXPECT_FALSE(service->setup_token_matches(""));
    run(service->remove_bootstrap_files());
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "setup-token"));
}

TEST_F(AuthServiceTest, BusyWhenBothWorkersAreTaken) {
    auto service = create();
    // Both permits stay held by these variables, so the calls below find no free worker and must
    // answer at once instead of waiting.
    auto one = service->hash_permits()->try_acquire();
    auto two = service->hash_permits()->try_acquire();
    ASSERT_TRUE(one && two);
    auto verify = run(service->verify(secret("some password here"), "x"));
    ASSERT_FALSE(verify);
    EXPECT_EQ(verify.error().status, 429);
    EXPECT_EQ(verify.error().message, "auth.busy");
    auto hash = run(service->hash(secret("some password here")));
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().message, "auth.busy");
    // The policy is checked before a worker is asked for; an over-long password never verifies.
    EXPECT_EQ(run(service->hash(secret("short"))).error().message, "auth.password_policy");
    // Both permits are still taken here. An answer of false rather than auth.busy shows that 129
    // characters are turned down before a permit is sought.
    auto too_long = run(service->verify(secret(std::string(129, 'x')), "x"));
    ASSERT_TRUE(too_long);
    EXPECT_FALSE(*too_long);
    one->release();
    auto hashed = run(service->hash(secret("some password here")));
    ASSERT_TRUE(hashed);
    // The second permit is still held by this test, so one available permit means that hash() gave
    // back the one it used.
    EXPECT_EQ(service->hash_permits()->available(), 1u);
    EXPECT_TRUE(*run(service->verify(secret("some password here"), *hashed)));
}

TEST_F(AuthServiceTest, LoginRefusesUnknownNamesAndWrongPasswordsAlikeThenCreatesASession) {
    auto service = create();
    auto hashed = run(auth::hash_password_offline(blocking_, secret("the right password")));
    ASSERT_TRUE(hashed);
    auto store = stores_.front();
    ASSERT_TRUE(*run(store.initialize_admin("admin", *hashed, "test")));

    // An unknown name, a mere prefix of the real name and the real name with a wrong password must
    // give the same status and message, so a caller cannot learn which names exist.
    for (const char* name : {"nobody", "ad", "admin"}) {
        auto refused = run(service->login(name, secret("a wrong password"), std::nullopt, 604800, kClient));
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().status, 401);
        EXPECT_EQ(refused.error().message, "auth.invalid_credentials");
    }
    // The name is trimmed and lower-cased before the lookup, so "  ADMIN " finds the account
    // stored as "admin".
    auto made = run(service->login("  ADMIN ", secret("the right password"), std::nullopt, 604800, kClient));
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->username, "admin");
    auto found = run(store.session_at_with_browser_lifetime(made->token, auth::now(), 604800));
    ASSERT_TRUE(found && found->has_value());

    // Name and password are right, so the 503 comes from the lifetime alone: 604799 is one below
    // the value accepted above.
    auto bad_lifetime = run(service->login("admin", secret("the right password"), std::nullopt, 604799, kClient));
    ASSERT_FALSE(bad_lifetime);
    EXPECT_EQ(bad_lifetime.error().status, 503);
}

TEST_F(AuthServiceTest, ThrottlePerClientThenPasswordChangeClearsIt) {
    auto service = create();
    auto hashed = run(auth::hash_password_offline(blocking_, secret("the right password")));
    auto store = stores_.front();
    ASSERT_TRUE(*run(store.initialize_admin("admin", *hashed, "test")));
    // Ten attempts pass and the eleventh is refused. The neighbouring address still passes, so the
    // count belongs to one client.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(run(service->attempt(kClient))) << i;
    auto limited = run(service->attempt(kClient));
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().status, 429);
    EXPECT_EQ(limited.error().message, "auth.rate_limited");
    EXPECT_TRUE(run(service->attempt(net::IpAddress::v4(192, 0, 2, 8))));

    // kClient has used up its window above. Emptying it lets the login and the password changes
    // start from zero.
    service->throttle().clear();
    auto session = run(service->login("admin", secret("the right password"), std::nullopt, 604800, kClient));
    ASSERT_TRUE(session);
    // Aggregate initialisation fills the fields by position, so this order must follow the
    // declaration of db::Session.
    const db::Session current{session->token_hash, session->csrf_token, session->username, session->expires_at,
                              session->generation};
    auto wrong =
        run(service->change_password(current, secret("not the password"), secret("a new long password"), kClient));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message, "auth.invalid_credentials");
    // The current password is right this time, so the refusal comes from the new one.
    auto weak = run(service->change_password(current, secret("the right password"), secret("short"), kClient));
    ASSERT_FALSE(weak);
    EXPECT_EQ(weak.error().message, "auth.password_policy");
    ASSERT_TRUE(
        run(service->change_password(current, secret("the right password"), secret("a new long password"), kClient)));
    EXPECT_EQ(service->throttle().size(), 0u);
    // The lookup itself succeeds but holds no session: changing the password ended the session
    // that asked for it.
    auto gone = run(store.session_at_with_browser_lifetime(session->token, auth::now(), 604800));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
    auto again =
        run(service->change_password(current, secret("a new long password"), secret("third long password"), kClient));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "auth.invalid_credentials");  // the session's generation is gone
}

TEST_F(AuthServiceTest, TheStoreCeilingCountsEveryClientAndRefusesOnlyFailingOnes) {
    auto service = create();
    auto store = stores_.front();
    // Fill the process-wide window from many clients; the next one is refused by the ceiling.
    for (int i = 0; i < admin::kGlobalAttempts; ++i) {
        ASSERT_TRUE(run(service->attempt(
            net::IpAddress::v4(10, 0, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(i % 250)))))
            << i;
    }
    // The ceiling holds back a client that failed in its window, never one that did not.
    const auto failing = net::IpAddress::v4(10, 9, 9, 9);
    service->failed(failing);
    auto refused = run(service->attempt(failing));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "auth.rate_limited");
    EXPECT_TRUE(run(service->attempt(net::IpAddress::v4(10, 9, 9, 10))));
}

}  // namespace
