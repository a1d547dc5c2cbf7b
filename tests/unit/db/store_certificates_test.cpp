// ACME renewal observations and the certificate-API credential.

#include "db/clock.h"
#include "db/secrets.h"
#include "store_fixture.h"

namespace {

using namespace db_test;
using Rows = std::vector<std::vector<std::string>>;

// Builds one observation whose fields agree with each other: a nonzero failure count selects the
// failed status and message, and a renewal time sets the expiry 1000 later, so 500 gives 1500.
// Without a renewal time both optional fields stay empty.
db::CertificateRenewal renewal(std::uint32_t failures, std::optional<std::int64_t> renewed = {}) {
    db::CertificateRenewal r;
    r.last_checked = 100;
    r.next_check = 200;
    r.last_renewed = renewed;
    r.not_after = renewed ? std::optional<std::int64_t>(*renewed + 1000) : std::nullopt;
    r.failures = failures;
    r.status = failures ? "failed" : "complete";
    r.message = failures ? "acme.provider_timeout" : "acme.renewed";
    return r;
}

TEST_F(StoreTest, RenewalsAreRewrittenWholeAndReadBack) {
    auto store = open();
    db::CertificateRenewals first{{"www", renewal(0, 500)}, {"api", renewal(3)}};
    ASSERT_TRUE(run(store.replace_certificate_renewals(first)));
    Raw raw(db_path());
    // Checks the stored columns directly, so a mistake made the same way in saving and loading
    // cannot hide. The empty optionals of "api" must be real nulls, which Raw shows as "NULL".
    EXPECT_EQ(raw.rows("SELECT * FROM certificate_renewals ORDER BY certificate_id"),
              (Rows{{"api", "100", "200", "NULL", "NULL", "3", "failed", "acme.provider_timeout"},
                    {"www", "100", "200", "500", "1500", "0", "complete", "acme.renewed"}}));
    auto loaded = run(store.load_certificate_renewals());
    ASSERT_TRUE(loaded) << loaded.error().joined();
    EXPECT_EQ(*loaded, first);

    // Shares no id with the first set, so equality after loading also proves that the rows for
    // "www" and "api" were removed.
    db::CertificateRenewals second{{"mail", renewal(1)}};
    ASSERT_TRUE(run(store.replace_certificate_renewals(second)));
    EXPECT_EQ(*run(store.load_certificate_renewals()), second);
}

TEST_F(StoreTest, RenewalSaveRefusalsLeaveTheTableAsItWas) {
    auto store = open();
    db::CertificateRenewals kept{{"www", renewal(0)}};
    ASSERT_TRUE(run(store.replace_certificate_renewals(kept)));

    db::CertificateRenewals too_many;
    // 65 entries is one more than the store accepts.
    for (int i = 0; i < 65; ++i) too_many.emplace("c" + std::to_string(i), renewal(0));
    auto refused = run(store.replace_certificate_renewals(too_many));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "too many certificate renewal observations");

    // One good id beside one with a dot: the whole set has to be refused, and the load below shows
    // that "aaa" was not saved either.
    db::CertificateRenewals invalid{{"aaa", renewal(0)}, {"b.c", renewal(0)}};
    refused = run(store.replace_certificate_renewals(invalid));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid certificate renewal id");
    EXPECT_EQ(*run(store.load_certificate_renewals()), kept);

    // Removing one entry leaves exactly 64, the largest set that is accepted.
    too_many.erase("c0");
    ASSERT_TRUE(run(store.replace_certificate_renewals(too_many)));
    EXPECT_EQ(run(store.load_certificate_renewals())->size(), 64u);
}

TEST_F(StoreTest, RenewalLoadSkipsInvalidIdsAndClampsFailures) {
    auto store = open();
    Raw raw(db_path());
    // A negative count can only come from outside the store; the schema normally refuses it.
    ASSERT_EQ(raw.exec("PRAGMA ignore_check_constraints = ON;"
                       "INSERT INTO certificate_renewals(certificate_id, failures) VALUES"
                       "('bad.id', 1), ('', 1), ('" +
                       std::string(65, 'a') +
                       "', 1), "
                       "('low', -3), ('high', 5000000000), ('" +
                       std::string(64, 'z') + "', 7)"),
              "");
    auto loaded = run(store.load_certificate_renewals());
    ASSERT_TRUE(loaded) << loaded.error().joined();
    // Six rows went in. The id with a dot, the empty id and the one of 65 characters are skipped
    // without failing the load, while the id of 64 characters is still valid.
    ASSERT_EQ(loaded->size(), 3u);
    // A stored -3 is raised to 0.
    EXPECT_EQ(loaded->at("low").failures, 0u);
    // 5000000000 does not fit in 32 bits; it stops at the largest value, where plain truncation
    // would have given 705032704.
    EXPECT_EQ(loaded->at("high").failures, 4294967295u);
    EXPECT_EQ(loaded->at(std::string(64, 'z')).failures, 7u);
    EXPECT_FALSE(loaded->at("high").last_renewed);
}

TEST_F(StoreTest, NoCredentialAtFirst) {
    auto store = open();
    auto credential = run(store.certificate_api_credential());
    ASSERT_TRUE(credential);
    // Two levels are checked here: the query succeeded, and the optional inside it is empty.
    // Having no credential is not an error.
    EXPECT_FALSE(*credential);
    EXPECT_FALSE(*run(store.verify_certificate_api_credential("certapi-0123", std::string(64, 'a'))));
    auto revoked = run(store.revoke_certificate_api_credential("admin"));
    ASSERT_TRUE(revoked);
    // Revoking when nothing is stored succeeds with false, and the count below shows that it adds
    // no audit row.
    EXPECT_FALSE(*revoked);
    Raw raw(db_path());
    EXPECT_EQ(raw.number("SELECT count(*) FROM admin_audit"), 0);
}

TEST_F(StoreTest, CredentialRotationVerificationAndRevocation) {
    auto store = open();
    const std::string hash = db::secret_hash("token-one-token-one-token-one-token-one");
    const auto before = db::unix_now();
    ASSERT_TRUE(run(store.replace_certificate_api_credential("certapi-abc", hash, "admin")));
    auto credential = run(store.certificate_api_credential());
    ASSERT_TRUE(credential && *credential);
    EXPECT_EQ((*credential)->key_id, "certapi-abc");
    EXPECT_GE((*credential)->created_at, before);
    EXPECT_FALSE((*credential)->last_used_at);

    // A wrong hash with the right key id, and then the right hash with a wrong key id, both answer
    // false; the two must match together.
    EXPECT_FALSE(*run(store.verify_certificate_api_credential("certapi-abc", db::secret_hash("other"))));
    EXPECT_FALSE(*run(store.verify_certificate_api_credential("certapi-xyz", hash)));
    // The failed attempts must not count as a use, so this is read before the first successful
    // verification.
    EXPECT_FALSE((*run(store.certificate_api_credential()))->last_used_at);
    EXPECT_TRUE(*run(store.verify_certificate_api_credential("certapi-abc", hash)));
    const auto used = (*run(store.certificate_api_credential()))->last_used_at;
    ASSERT_TRUE(used);
    EXPECT_GE(*used, before);

    // A second rotation replaces the row whole.
    const std::string hash2 = db::secret_hash("second");
    ASSERT_TRUE(run(store.replace_certificate_api_credential("rotated", hash2, "admin")));
    // The old pair stops working as soon as the new one is stored; there is no period in which
    // both are accepted.
    EXPECT_FALSE(*run(store.verify_certificate_api_credential("certapi-abc", hash)));
    // The use recorded for the first credential is not carried over to its replacement.
    EXPECT_FALSE((*run(store.certificate_api_credential()))->last_used_at);

    EXPECT_TRUE(*run(store.revoke_certificate_api_credential("admin")));
    EXPECT_FALSE(*run(store.certificate_api_credential()));
    Raw raw(db_path());
    // Two rotations and one revocation give three rows. Verifications, successful or not, add
    // none, and the detail names the key id but not the hash.
    EXPECT_EQ(audit_rows(raw), (Rows{{"admin", "certificate_api.rotate", "key_id=certapi-abc"},
                                     {"admin", "certificate_api.rotate", "key_id=rotated"},
                                     {"admin", "certificate_api.revoke", "external certificate API token revoked"}}));
}

TEST_F(StoreTest, CredentialIsCheckedBeforeItIsStored) {
    auto store = open();
    // Uppercase digits are deliberate: the two saves at the end use this hash and must succeed.
    const std::string hash(64, 'A');
    // Key ids of 2 and 65 characters lie just outside the accepted lengths, which the last two
    // saves show to include 3 and 64. The bad hashes fail once by length, with 63 digits, and once
    // by a character that is not hexadecimal.
    const struct {
        std::string key_id;
        std::string hash;
        const char* error;
    } cases[] = {
        {"ab", hash, "invalid certificate API key id"},
        {std::string(65, 'k'), hash, "invalid certificate API key id"},
        {"key.id", hash, "invalid certificate API key id"},
        {" abc", hash, "invalid certificate API key id"},
        {"abc", std::string(63, 'a'), "invalid certificate API token hash"},
        {"abc", std::string(63, 'a') + "g", "invalid certificate API token hash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key_id + " " + c.hash);
        auto status = run(store.replace_certificate_api_credential(c.key_id, c.hash, "admin"));
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), c.error);
    }
    EXPECT_TRUE(run(store.replace_certificate_api_credential("abc", hash, "admin")));
    EXPECT_TRUE(run(store.replace_certificate_api_credential(std::string(64, 'k'), hash, "admin")));
}

TEST_F(StoreTest, CredentialColumnOfAnotherTypeIsAnError) {
    auto store = open();
    Raw raw(db_path());
    // 'yesterday' stays text in the INTEGER column for the creation time, so reading the row has
    // to fail and not answer a made-up time.
    ASSERT_EQ(raw.exec("INSERT INTO certificate_api_credential VALUES(1, 'abc', '" + std::string(64, 'a') +
                       "', 'yesterday', NULL)"),
              "");
    EXPECT_FALSE(run(store.certificate_api_credential()));
}

}  // namespace
