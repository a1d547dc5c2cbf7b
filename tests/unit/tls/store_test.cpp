/*
 * Exercises the certificate directory: storing uploaded pairs, staging and removing external ones,
 * checking ACME output and guarding removals from the configuration. Each test gets a fresh
 * temporary root and one wildcard pair from the fixture, then calls the store and looks at the
 * returned record, the error text or the files on disk. The order of calls inside a test matters,
 * since later steps use files that earlier ones left behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "model/tls/file_names.h"
#include "tls/pair.h"
#include "tls/store.h"

namespace fs = std::filesystem;
using namespace tls_test;

namespace {

// Turns a result into one comparable string, so a call that unexpectedly succeeds shows up as "ok"
// in the failure output. It reads message(), whereas the assertions on success print joined().
std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().message(); }

class Store : public ::testing::Test {
protected:
    // Members are initialised in this order, and later ones use earlier ones: certs needs root,
    // and the two PEM strings need key.
    TempDir root;
    // Just a path: the directory does not exist until a test or a store call creates it.
    fs::path certs = root.path() / "certs";
    Key key;
    std::string wildcard = certificate(san({"*.shop.test", "shop.test"}), key);
    std::string key_pem = key.pem();
};

TEST_F(Store, UploadCoverageAndRecord) {
    Key single_key;
    // A certificate for one host does not cover the wildcard above it, even though the wildcard
    // would cover that host.
    const std::string single = certificate(san({"a.shop.test"}), single_key);
    EXPECT_EQ(error_of(tls::upload(certs, bytes(single), bytes(single_key.pem()), {"*.shop.test"})),
              "certificate does not cover vhost name");
    EXPECT_EQ(error_of(tls::upload(certs, bytes(wildcard), bytes(key_pem), {"127.0.0.1"})),
              "certificate does not cover vhost name");
    EXPECT_FALSE(tls::upload(certs, bytes(wildcard), bytes(key_pem), {"::1"}));
    EXPECT_EQ(error_of(tls::upload(certs, bytes(wildcard), bytes(key_pem), {})), "provide 1..16 vhost names");
    // Seventeen names are one over the limit; the repeated name shows that duplicates are counted
    // before any merging.
    EXPECT_EQ(error_of(tls::upload(certs, bytes(wildcard), bytes(key_pem), std::vector<std::string>(17, "shop.test"))),
              "provide 1..16 vhost names");
    // 131073 is 128 * 1024 + 1, the smallest size that is refused. The text is not PEM at all, so
    // the size must be checked before parsing for this message to appear.
    EXPECT_EQ(error_of(tls::upload(certs, bytes(std::string(131073, 'x')), bytes(key_pem), {"shop.test"})),
              "each PEM input is limited to 128 KiB");
    // None of the refused uploads above may leave a trace, not even the directory.
    EXPECT_FALSE(fs::exists(certs));

    // Mixed case on input comes back in lower case in covered_hosts below.
    const auto record = tls::upload(certs, bytes(wildcard), bytes(key_pem), {"*.Shop.Test", "shop.test"});
    ASSERT_TRUE(record) << record.error().joined();
    EXPECT_TRUE(record->id.starts_with("upload-"));
    // Seven characters of "upload-" plus 32 lowercase hex digits; the search on the next line
    // therefore starts at offset 7.
    EXPECT_EQ(record->id.size(), 7u + 32u);
    EXPECT_EQ(record->id.find_first_not_of("0123456789abcdef", 7), std::string::npos);
    EXPECT_EQ(record->cert_file, record->id + ".pem");
    EXPECT_EQ(record->key_file, record->id + ".key");
    // The names given to the upload are used for the coverage check and are not stored as the
    // record's hosts.
    EXPECT_TRUE(record->hosts.empty());
    EXPECT_FALSE(record->issuer);
    EXPECT_EQ(record->covered_hosts, (std::vector<std::string>{"*.shop.test", "shop.test"}));
    EXPECT_EQ(read_file(certs / record->cert_file), wildcard);
}

TEST_F(Store, UploadLimit) {
    fs::create_directories(certs);
    fs::permissions(certs, fs::perms::owner_all);
    // 127 key files leave room for one more pair: the first upload makes 128 and the second is
    // refused. The orphan .pem has no key beside it and must not use up that last place, or the
    // first upload would fail.
    for (int i = 0; i < 127; ++i) write_file(certs / ("upload-" + std::to_string(i) + ".key"), "x");
    write_file(certs / "upload-orphan.pem", "x");
    ASSERT_TRUE(tls::upload(certs, bytes(wildcard), bytes(key_pem), {"shop.test"}));
    EXPECT_EQ(error_of(tls::upload(certs, bytes(wildcard), bytes(key_pem), {"shop.test"})),
              "upload storage limit reached; remove unused upload-* pairs locally");
}

TEST_F(Store, ExternalGenerations) {
    EXPECT_EQ(error_of(tls::reconcile_external_pair(certs, "bad id", {}, bytes(wildcard), bytes(key_pem))),
              "invalid certificate id");
    // 65 characters is one too many; the loop further down accepts 64.
    EXPECT_EQ(error_of(tls::reconcile_external_pair(certs, std::string(65, 'a'), {}, bytes(wildcard), bytes(key_pem))),
              "invalid certificate id");
    const auto first = tls::reconcile_external_pair(certs, "site", {}, bytes(wildcard), bytes(key_pem));
    ASSERT_TRUE(first) << first.error().joined();
    // Points into first, which has to stay alive because the names are used until the end of the
    // test.
    const auto* staged = std::get_if<tls::ExternalPairDeployment::Staged>(&first->result);
    ASSERT_NE(staged, nullptr);
    EXPECT_TRUE(staged->cert_file.starts_with("external-site-"));
    EXPECT_EQ(staged->covered_hosts, (std::vector<std::string>{"*.shop.test", "shop.test"}));

    const tls::PairFiles current{staged->cert_file, staged->key_file};
    // Given the current files and identical bytes, the store reports no change instead of writing
    // another generation.
    const auto again = tls::reconcile_external_pair(certs, "site", current, bytes(wildcard), bytes(key_pem));
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::holds_alternative<tls::ExternalPairDeployment::Unchanged>(again->result));

    // The same bytes under another prefix, or a current key that cannot be read: a new generation.
    fs::copy_file(certs / staged->cert_file, certs / "upload-x.pem");
    fs::copy_file(certs / staged->key_file, certs / "upload-x.key");
    const auto other = tls::reconcile_external_pair(certs, "site", tls::PairFiles{"upload-x.pem", "upload-x.key"},
                                                    bytes(wildcard), bytes(key_pem));
    ASSERT_TRUE(other);
    EXPECT_TRUE(std::holds_alternative<tls::ExternalPairDeployment::Staged>(other->result));
    // The bytes still match, but a key open to group and others no longer counts as a usable
    // current pair, so a new generation is staged.
    fs::permissions(certs / staged->key_file, fs::perms(0644));
    const auto unreadable = tls::reconcile_external_pair(certs, "site", current, bytes(wildcard), bytes(key_pem));
    ASSERT_TRUE(unreadable);
    EXPECT_TRUE(std::holds_alternative<tls::ExternalPairDeployment::Staged>(unreadable->result));

    // Every valid id gets names that loading accepts: the random part shrinks for long ids.
    for (const std::size_t length : {1u, 50u, 51u, 54u, 55u, 64u}) {
        SCOPED_TRACE(length);
        const std::string id(length, 'i');
        const auto long_id = tls::reconcile_external_pair(certs, id, {}, bytes(wildcard), bytes(key_pem));
        ASSERT_TRUE(long_id) << long_id.error().joined();
        const auto* files = std::get_if<tls::ExternalPairDeployment::Staged>(&long_id->result);
        ASSERT_NE(files, nullptr);
        EXPECT_TRUE(files->cert_file.starts_with("external-" + id + "-"));
        EXPECT_LE(files->cert_file.size(), tls::kMaxFileNameBytes);
        // The fixed text "external--.pem" is 14 characters, so an id of 64 needs a name of at
        // least 14 + 64 + 18 = 96. The 18 is the least random part accepted, which keeps long ids
        // from losing their uniqueness.
        EXPECT_GE(files->cert_file.size(), std::string("external--.pem").size() + length + 18);
        EXPECT_TRUE(tls::load_pair(certs, files->cert_file, files->key_file));
        // A later deploy of the same pair recognises the generation.
        const auto same = tls::reconcile_external_pair(certs, id, tls::PairFiles{files->cert_file, files->key_file},
                                                       bytes(wildcard), bytes(key_pem));
        ASSERT_TRUE(same);
        EXPECT_TRUE(std::holds_alternative<tls::ExternalPairDeployment::Unchanged>(same->result));
    }

    // One external name is not enough: both files must carry the prefix before anything is
    // deleted.
    EXPECT_EQ(error_of(tls::remove_external_pair(certs, staged->cert_file, "upload-x.key")),
              "refusing to remove non-external certificate files");
    EXPECT_EQ(error_of(tls::remove_external_pair(certs, "../x.pem", staged->key_file)),
              "certificate filenames must be simple relative filenames, not paths");
    ASSERT_TRUE(tls::remove_external_pair(certs, staged->cert_file, staged->key_file));
    EXPECT_FALSE(fs::exists(certs / staged->cert_file));
    EXPECT_FALSE(fs::exists(certs / staged->key_file));
    // Removing a pair that is already gone succeeds, so a caller can repeat the removal.
    EXPECT_TRUE(tls::remove_external_pair(certs, staged->cert_file, staged->key_file));
}

TEST_F(Store, CertificateRemovals) {
    config::Config active;
    tls::Certificate a;
    a.id = "a";
    tls::Certificate b;
    b.id = "b";
    active.tls.certificates = {a, b};
    active.tls.default_certificate = "a";
    // Gives a to v1 and v3 and b to v2. With the default also set to a, certificate a has three
    // uses and b has one.
    for (const char* id : {"v1", "v2", "v3"}) {
        vhost::Vhost v;
        v.id = id;
        v.certificate_id = std::string(id) == "v2" ? "b" : "a";
        active.vhosts.push_back(v);
    }
    // The copy drops certificate a but keeps the default and the vhosts that name it. The message
    // lists the default first, then the vhosts in document order, and leaves out v2.
    config::Config next = active;
    next.tls.certificates = {b};
    EXPECT_EQ(error_of(tls::validate_certificate_removals(active, next)),
              "certificate a is still assigned to default TLS certificate, vhost v1, vhost v3; unassign it and save "
              "before removing the certificate");
    // Assigned only in the new document: passes.
    config::Config idle;
    // Here the active document holds a without using it, while the next one names it in vhosts but
    // no longer has it. Assignments are looked up in the active document, so the removal is
    // allowed.
    idle.tls.certificates = {a};
    config::Config dropped;
    dropped.vhosts = active.vhosts;
    EXPECT_TRUE(tls::validate_certificate_removals(idle, dropped));
}

TEST_F(Store, Acme) {
    fs::create_directories(certs);
    write_file(certs / "acme-site.pem", wildcard, 0644);
    write_file(certs / "acme-site.key", key_pem, 0600);
    // The second domain has capitals to show that matching ignores case and that the record holds
    // lower case.
    const std::vector<std::string> domains{"*.shop.test", "Shop.Test"};
    const auto record = tls::validate_acme(certs, "site", "acme-site.pem", "acme-site.key", domains);
    ASSERT_TRUE(record) << record.error().joined();
    EXPECT_EQ(record->id, "site");
    EXPECT_EQ(record->covered_hosts, (std::vector<std::string>{"*.shop.test", "shop.test"}));

    struct Case {
        std::string id, cert, key;
        std::vector<std::string> domains;
        std::string message;
    };
    // Each row changes one argument of the accepted call above, so the message can be traced to
    // that argument. The name rows cover a missing prefix, a bare "acme" and a path hidden behind
    // a correct prefix. The last row has a well-formed name with no file behind it, so it gets
    // past the name checks and fails on opening.
    const std::vector<Case> cases{
        {"bad id!", "acme-site.pem", "acme-site.key", domains, "invalid ACME certificate id"},
        {"site", "site.pem", "acme-site.key", domains, "invalid ACME output name"},
        {"site", "acme", "acme-site.key", domains, "invalid ACME output name"},
        {"site", "acme-../x", "acme-site.key", domains, "invalid ACME output name"},
        {"site", "acme-site.pem", "acme-site.key", {}, "invalid ACME domain count"},
        {"site", "acme-site.pem", "acme-site.key", std::vector<std::string>(17, "shop.test"),
         "invalid ACME domain count"},
        {"site", "acme-site.pem", "acme-site.key", {"other.test"}, "ACME certificate does not cover requested domain"},
        {"site", "acme-gone.pem", "acme-site.key", domains,
         "cannot open certificate input " + (certs / "acme-gone.pem").string()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(tls::validate_acme(certs, c.id, c.cert, c.key, c.domains)), c.message) << c.cert;
    }
}

}  // namespace
