// The Basic-auth gate: the credential forms, each refusal with its headers, lockout and its
// eviction, the two verification permits, remembered successes per revision, and what the
// backend gets.

#include <gtest/gtest.h>

#include "base/base64.h"
#include "basic_auth/credentials.h"
#include "basic_auth/gate.h"
#include "hashes.h"
#include "support/async.h"

namespace {

using namespace std::chrono_literals;
using basic_auth_test::hash_password;

// Appending keeps each value as a field of its own instead of replacing the one before.
http::Headers with_authorization(std::initializer_list<std::string> values) {
    http::Headers h;
    for (const auto& v : values) h.append(http::Token::authorization, v);
    return h;
}

std::string basic(std::string_view user_password) { return "Basic " + base::base64_encode(user_password); }

// The rows up to "non-ascii user" must parse and those from "no header" on must be refused
// outright, with no attempt at repair. The user name ends at the first colon, so alice:a:b:c gives
// the user alice and the password a:b:c.
TEST(BasicCredentials, ParsesOnlyTheStrictForm) {
    const struct {
        const char* name;
        std::vector<std::string> values;
        std::optional<std::pair<std::string, std::string>> expected;
    } cases[] = {
        {"plain", {basic("alice:secret")}, std::pair<std::string, std::string>{"alice", "secret"}},
        {"scheme in lower case",
         {"basic " + base::base64_encode("alice:secret")},
         std::pair<std::string, std::string>{"alice", "secret"}},
        {"colons in the password", {basic("alice:a:b:c")}, std::pair<std::string, std::string>{"alice", "a:b:c"}},
        {"empty password", {basic("alice:")}, std::pair<std::string, std::string>{"alice", ""}},
        {"non-ascii user", {basic("zo\xc3\xab:pw")}, std::pair<std::string, std::string>{"zo\xc3\xab", "pw"}},
        {"no header", {}, std::nullopt},
        {"two headers", {basic("alice:secret"), basic("alice:secret")}, std::nullopt},
        {"two spaces", {"Basic  " + base::base64_encode("alice:secret")}, std::nullopt},
        {"scheme alone", {"Basic"}, std::nullopt},
        {"scheme and space", {"Basic "}, std::nullopt},
        {"trailing space", {basic("alice:secret") + " "}, std::nullopt},
        {"tab inside", {"Basic\t" + base::base64_encode("alice:secret")}, std::nullopt},
        {"other scheme", {"Bearer " + base::base64_encode("alice:secret")}, std::nullopt},
        {"unpadded", {"Basic YWxpY2U6c2VjcmV0MQ"}, std::nullopt},
        {"non-canonical bits", {"Basic YWxpY2U6c2VjcmV0MR=="}, std::nullopt},
        {"no colon", {basic("alicesecret")}, std::nullopt},
        {"empty user", {basic(":secret")}, std::nullopt},
        {"not utf-8", {basic("al\xff:secret")}, std::nullopt},
        {"control in the password", {basic("alice:se\x01")}, std::nullopt},
        {"c1 control in the password", {basic("alice:se\xc2\x85")}, std::nullopt},
        {"129-byte password", {basic("alice:" + std::string(129, 'p'))}, std::nullopt},
        {"over 1024 bytes", {"Basic " + std::string(1100, 'A')}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::Headers h;
        for (const auto& v : c.values) h.append(http::Token::authorization, v);
        const auto got = basic_auth::credentials(h);
        // The assertion makes both sides agree on presence, so the continue below skips exactly
        // the rows that expect a refusal, and the dereferences after it are valid.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->username, c.expected->first);
        EXPECT_EQ(got->password.view(), c.expected->second);
        // The header value is kept as it was sent, even with the scheme in lower case, so that it
        // can be passed on unchanged.
        EXPECT_EQ(got->authorization, c.values.front());
    }
    // 128 bytes is the longest password accepted; the table above refuses 129.
    EXPECT_TRUE(basic_auth::credentials(with_authorization({basic("alice:" + std::string(128, 'p'))})));
}

// A clock that moves only when a test changes now. The reader captures this, so the object must
// stay in place and outlive the Limits that use it.
struct FakeClock {
    basic_auth::Limits::Clock::time_point now{std::chrono::hours(1)};
    basic_auth::Limits::Now reader() {
        return [this] { return now; };
    }
};

// The parse result is dereferenced unchecked, so callers must pass a valid address literal.
net::IpAddress ip(std::string_view text) { return *net::parse_ip_address(text); }

TEST(BasicLockout, TenFailuresLockUntilSixtySecondsAfterTheFirst) {
    FakeClock clock;
    basic_auth::Limits limits(basic_auth::kMaxTracked, clock.reader());
    const auto a = ip("192.0.2.1");
    // Failures land at 0 to 8 s and the clock ends at 9 s. Nine are one short of a lockout.
    for (int i = 0; i < 9; ++i) {
        limits.failed(a);
        clock.now += 1s;
    }
    EXPECT_FALSE(limits.blocked(a));
    // The tenth failure, at 9 s, locks the address. The lock still ends at 60 s, not 69 s, because
    // the time runs from the first failure.
    limits.failed(a);
    EXPECT_TRUE(limits.blocked(a));
    EXPECT_FALSE(limits.blocked(ip("192.0.2.2")));
    clock.now += 50s;  // 59 s after the first failure
    EXPECT_TRUE(limits.blocked(a));
    clock.now += 1s;
    EXPECT_FALSE(limits.blocked(a));
    // The expired entry is removed from the table, not merely ignored.
    EXPECT_EQ(limits.size(), 0u);
}

TEST(BasicLockout, FullTableEvictsTheOldestFirstFailure) {
    FakeClock clock;
    basic_auth::Limits limits(3, clock.reader());
    for (int i = 1; i <= 3; ++i) {
        for (int n = 0; n < 10; ++n) limits.failed(ip("192.0.2." + std::to_string(i)));
        clock.now += 1s;
    }
    EXPECT_FALSE(limits.blocked(ip("198.51.100.1"))) << "an untracked address is not refused";
    limits.failed(ip("198.51.100.1"));
    EXPECT_EQ(limits.size(), 3u);
    EXPECT_FALSE(limits.blocked(ip("192.0.2.1"))) << "the lockout ending soonest made room";
    EXPECT_TRUE(limits.blocked(ip("192.0.2.2")));
    EXPECT_TRUE(limits.blocked(ip("192.0.2.3")));
}

// Holds the state that requests share (failures, remembered successes, permits and the pool) so
// that a test can prepare or inspect it between checks. Declaration order matters: clock_ precedes
// limits_, which reads it, and shared_ comes last because it is built from the members above it.
class BasicGate : public ::testing::Test {
protected:
    // Argon2 is slow by design, so the hashes are made once for the suite and not for each test.
    static void SetUpTestSuite() {
        alice_hash_ = new std::string(hash_password("right"));
        // This salt has 18 bytes where the default has 16, so verification has to take the salt
        // from the stored string.
        bob_hash_ = new std::string(hash_password("bobs", "pepperpepperpepper"));
    }
    static void TearDownTestSuite() {
        delete alice_hash_;
        delete bob_hash_;
    }

    // compile() returns a result around a value that may itself be absent, which is why both the
    // check and the return go through two layers.
    basic_auth::Compiled gate(bool require_tls = true, bool forward = false) const {
        basic_auth::Settings s;
        s.enabled = true;
        s.realm = "Staff area";
        s.require_tls = require_tls;
        s.forward_credentials = forward;
        s.users = {{"alice", *alice_hash_}, {"bob", *bob_hash_}};
        auto compiled = s.compile();
        EXPECT_TRUE(compiled && *compiled);
        return **compiled;
    }

    // Runs one request through authorize to its end. The headers are passed by reference because
    // the gate strips them, and the default client, TLS and revision let a test vary one at a
    // time. With no result the failure is recorded and an empty response stands in.
    basic_auth::Outcome check(const basic_auth::Compiled& g, http::Headers& h, bool tls = true,
                              std::string_view client = "192.0.2.1", std::uint64_t revision = 3) {
        auto out = test::run(io_, basic_auth::authorize(g, shared_, h, ip(client), tls, revision, "app"));
        EXPECT_TRUE(out.has_value());
        return out ? std::move(*out) : basic_auth::Outcome{http::Response{}};
    }

    // Zero means the outcome holds no response, which the tests read as admitted.
    static std::uint16_t status(const basic_auth::Outcome& o) {
        if (const auto* r = std::get_if<http::Response>(&o)) return r->status;
        return 0;
    }
    // Valid only for a refusal, since std::get throws on an admitted outcome. The marker text
    // tells a missing header from an empty one.
    static std::string header(const basic_auth::Outcome& o, http::HeaderName name) {
        const auto& r = std::get<http::Response>(o);
        return std::string(r.headers.get(name).value_or("<none>"));
    }

    static inline std::string* alice_hash_ = nullptr;
    static inline std::string* bob_hash_ = nullptr;
    FakeClock clock_;
    basic_auth::Limits limits_{basic_auth::kMaxTracked, clock_.reader()};
    basic_auth::Remembered remembered_;
    std::shared_ptr<base::Semaphore> permits_ = base::Semaphore::create(basic_auth::kVerificationPermits);
    // The io_context outlives the pool, whose threads may still let go of its executor after a
    // check completed.
    boost::asio::io_context io_;
    base::BlockingPool pool_{2};
    basic_auth::Shared shared_{limits_, &remembered_, *permits_, pool_};
};

// The steps share one failure table, so the count carries over from each step to the next and
// their order matters.
TEST_F(BasicGate, RefusalsCarryTheirHeaders) {
    const auto g = gate();
    const std::string challenge = "Basic realm=\"Staff area\", charset=\"UTF-8\"";
    EXPECT_EQ(g.challenge, challenge);

    http::Headers none;
    auto o = check(g, none);
    EXPECT_EQ(status(o), 401);
    EXPECT_EQ(header(o, http::Token::www_authenticate), challenge);
    EXPECT_EQ(header(o, http::Token::cache_control), "private, no-store");
    EXPECT_EQ(header(o, http::Token::content_type), "text/plain; charset=utf-8");
    EXPECT_EQ(limits_.size(), 0u) << "missing credentials are no failure";

    // require_tls: 403 before the credentials or the lockout are looked at.
    auto h = with_authorization({basic("alice:right")});
    h.append(http::HeaderName("remote-user"), "mallory");
    // Even the right password gets 403 without TLS, and no challenge is sent that would invite the
    // client to repeat it.
    o = check(g, h, false);
    EXPECT_EQ(status(o), 403);
    EXPECT_EQ(header(o, http::Token::www_authenticate), "<none>");
    EXPECT_TRUE(h.empty()) << "authorization and remote-user removed whatever the outcome";

    // Wrong password and unknown user: 401 with the challenge, each a failure.
    h = with_authorization({basic("alice:wrong")});
    EXPECT_EQ(status(check(g, h)), 401);
    // The earlier check removed authorization from h, so it is built anew. An unknown user gets
    // the same status and challenge as a wrong password, so the answer does not tell which names
    // exist.
    h = with_authorization({basic("nobody:right")});
    o = check(g, h);
    EXPECT_EQ(status(o), 401);
    EXPECT_EQ(header(o, http::Token::www_authenticate), challenge);
    // The size counts addresses, not failures: two failures from one client make one entry.
    EXPECT_EQ(limits_.size(), 1u);
    // Together with the two failures above, these eight reach the limit of ten.
    for (int i = 0; i < 8; ++i) limits_.failed(ip("192.0.2.1"));
    h = with_authorization({basic("alice:right")});
    o = check(g, h);
    EXPECT_EQ(status(o), 429) << "locked out even with the right password";
    // The fake clock has not moved since the first failure, so the full 60 seconds remain.
    EXPECT_EQ(header(o, http::Token::retry_after), "60");
    EXPECT_EQ(header(o, http::Token::www_authenticate), "<none>");
}

TEST_F(BasicGate, AdmitsAndForwardsOnlyWhenAsked) {
    for (const bool forward : {false, true}) {
        SCOPED_TRACE(forward);
        const auto g = gate(true, forward);
        auto h = with_authorization({basic("bob:bobs")});
        auto o = check(g, h);
        // This must stop the test on a refusal, because the std::get below needs an Admitted.
        ASSERT_EQ(status(o), 0);
        const auto& admitted = std::get<basic_auth::Admitted>(o);
        EXPECT_EQ(admitted.authorization.has_value(), forward);

        // Both planted headers must go whatever the setting. With forwarding on, the one header
        // left is the verified credential, not the forged value.
        http::Headers upstream;
        upstream.append(http::Token::authorization, "Basic forged");
        upstream.append(http::HeaderName("remote-email"), "x@example.com");
        basic_auth::apply_upstream(g, upstream, admitted.authorization);
        if (forward) {
            EXPECT_EQ(upstream.get(http::Token::authorization).value_or(""), basic("bob:bobs"));
            EXPECT_EQ(upstream.size(), 1u);
        } else {
            EXPECT_TRUE(upstream.empty());
        }
    }
}

TEST_F(BasicGate, ThirdConcurrentCheckIsRefused) {
    const auto g = gate();
    // The two handles stay in scope to the end of the test and hold both permits, so the check
    // finds none.
    auto one = permits_->try_acquire();
    auto two = permits_->try_acquire();
    ASSERT_TRUE(one && two);
    // The password is wrong on purpose: 503 with no failure recorded shows that it was never
    // verified.
    auto h = with_authorization({basic("alice:wrong")});
    auto o = check(g, h);
    EXPECT_EQ(status(o), 503);
    EXPECT_EQ(header(o, http::Token::www_authenticate), "<none>");
    EXPECT_EQ(limits_.size(), 0u) << "a refusal for lack of a permit is no failure";
}

TEST_F(BasicGate, RemembersSuccessesOfTheRevision) {
    const auto g = gate();
    auto h = with_authorization({basic("alice:right")});
    // The first success needs a permit and a hash verification; it also fills the remembered set
    // that the later steps rely on.
    ASSERT_EQ(status(check(g, h)), 0);
    EXPECT_EQ(remembered_.size(), 1u);
    EXPECT_EQ(permits_->available(), 2u) << "the job gave its permit back";

    // With every permit taken, only a remembered success can pass.
    auto one = permits_->try_acquire();
    auto two = permits_->try_acquire();
    h = with_authorization({basic("alice:right")});
    EXPECT_EQ(status(check(g, h)), 0);
    h = with_authorization({basic("alice:wrong")});
    EXPECT_EQ(status(check(g, h)), 503) << "a different password is not remembered";
    h = with_authorization({basic("alice:right")});
    // Only the revision differs from the remembered success, 4 instead of 3. The check therefore
    // needs a permit and finds none.
    EXPECT_EQ(status(check(g, h, true, "192.0.2.1", 4)), 503) << "a new revision starts empty";
    for (int i = 0; i < 10; ++i) limits_.failed(ip("192.0.2.1"));
    h = with_authorization({basic("alice:right")});
    EXPECT_EQ(status(check(g, h)), 429) << "the lockout comes before the remembered success";
}

TEST_F(BasicGate, DroppedCheckReleasesItsPermit) {
    const auto g = gate();
    {
        auto h = with_authorization({basic("alice:right")});
        // Calling start directly stops between taking the permit and running the job, a state that
        // authorize would pass straight through.
        auto started = basic_auth::start(g, shared_, h, ip("192.0.2.1"), true, 3, "app");
        ASSERT_TRUE(std::holds_alternative<basic_auth::Pending>(started));
        // One of the two permits now belongs to the pending check held in started, and the end of
        // this scope destroys it.
        EXPECT_EQ(permits_->available(), 1u);
        // The awaiting coroutine is dropped before it runs: the permit goes with the pending check.
    }
    EXPECT_EQ(permits_->available(), 2u);
}

}  // namespace
