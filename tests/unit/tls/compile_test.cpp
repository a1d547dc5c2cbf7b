/*
 * Checks how certificate settings become TLS state: hostnames are first merged from frontends into
 * certificate records, then the records are validated, loaded from disk and turned into a resolver
 * and server configurations. The merge tests work on plain structures, while the fixture generates
 * real certificate pairs for the rest. Many cases break more than one rule on purpose, so the
 * exact message also fixes the order of the checks. Administration has its own entry point, tested
 * last.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "tls/compile.h"
#include "tls/generate.h"
#include "tls/pair.h"

namespace fs = std::filesystem;
using namespace tls_test;

namespace {

// Success becomes the text ok, so an unexpected success shows up as a readable mismatch and the
// missing error is not touched.
std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().message(); }

// Derives both filenames from the id, so a record with id wild refers to wild.pem and wild.key,
// the pair the fixture generates under that name. The id is copied, not moved, because the
// filenames still need it.
tls::Certificate cert_record(std::string id, std::vector<std::string> hosts) {
    tls::Certificate c;
    c.id = id;
    c.hosts = std::move(hosts);
    c.cert_file = id + ".pem";
    c.key_file = id + ".key";
    return c;
}

// An empty certificate leaves the vhost unbound, so its hosts are added to no record.
vhost::Vhost bound_vhost(std::string id, std::vector<std::string> hosts, std::optional<std::string> certificate) {
    vhost::Vhost v;
    v.id = std::move(id);
    v.frontend.hosts = std::move(hosts);
    v.certificate_id = std::move(certificate);
    return v;
}

// A frontend's choice overrides a record's own list: Shared.Test. equals shared.test after
// normalization, and v1 selects b, so the name moves from a to b. Names bound twice to the same
// certificate appear once, as z.test does through v1 and the redirect. The free.test host selects
// nothing and lands nowhere. The merged lists come out sorted.
TEST(ForAllFrontends, MergesBindings) {
    tls::Settings section;
    section.certificates = {cert_record("a", {"x.test", "Shared.Test.", "a.test"}), cert_record("b", {"b.test"})};
    std::vector<vhost::Vhost> vhosts{bound_vhost("v1", {"shared.test", "z.test"}, "b"),
                                     bound_vhost("v2", {"a.test"}, "a"), bound_vhost("v3", {"free.test"}, {})};
    redirect::Host redirect;
    redirect.frontend.hosts = {"z.test"};
    redirect.certificate_id = "b";
    const auto merged = tls::for_all_frontends(section, vhosts, std::vector{redirect}, {});
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(merged->certificates[0].hosts, (std::vector<std::string>{"a.test", "x.test"}));
    EXPECT_EQ(merged->certificates[1].hosts, (std::vector<std::string>{"b.test", "shared.test", "z.test"}));
}

TEST(ForAllFrontends, Refusals) {
    tls::Settings section;
    section.certificates = {cert_record("a", {}), cert_record("b", {})};
    not_found::Host nf;
    nf.certificate_id = "nope";
    nf.frontend.hosts = {"n.test"};
    EXPECT_EQ(error_of(tls::for_all_frontends(section, {}, {}, std::vector{nf})),
              "404 host references unknown certificate id");
    EXPECT_EQ(error_of(tls::for_all_frontends(section, std::vector{bound_vhost("v", {"h"}, "c")}, {}, {})),
              "vhost references unknown certificate id");
    // Conflicts are found across kinds of frontend: the vhost picks a and the 404 host picks b for
    // one name, which a handshake could not satisfy.
    not_found::Host same;
    same.certificate_id = "b";
    same.frontend.hosts = {"h.test"};
    EXPECT_EQ(error_of(tls::for_all_frontends(section, std::vector{bound_vhost("v", {"h.test"}, "a")}, {},
                                              std::vector{same})),
              "same hostname cannot select different TLS certificates");
    // Sharing a hostname is fine while both vhosts agree on the certificate.
    EXPECT_TRUE(tls::for_all_frontends(
        section, std::vector{bound_vhost("v", {"h.test"}, "a"), bound_vhost("w", {"h.test"}, "a")}, {}, {}));
}

// Every test starts with four pairs on disk: the default, wild, exact and deep. Their names are
// chosen so that wildcard, exact and deeper wildcard matches compete for hosts below shop.test.
class Compile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tls::initialize_default(certs));
        ASSERT_TRUE(tls::generate(certs, "wild", {"*.shop.test", "shop.test"}));
        ASSERT_TRUE(tls::generate(certs, "exact", {"a.shop.test", "x.y.test"}));
        ASSERT_TRUE(tls::generate(certs, "deep", {"*.b.shop.test"}));
    }
    TempDir root;
    fs::path certs = root.path() / "certs";
};

TEST_F(Compile, ErrorTable) {
    struct Case {
        std::string name;
        tls::Settings settings;
        std::string message;
    };
    auto with = [](std::vector<tls::Certificate> certificates, std::optional<std::string> fallback = {}) {
        tls::Settings s;
        s.certificates = std::move(certificates);
        s.default_certificate = std::move(fallback);
        return s;
    };
    // Breaks two rules at once, no protocol version and 65 certificates, so the reported message
    // proves that the policy is checked before the count.
    tls::Settings bad_policy;
    bad_policy.policy.tls12 = false;
    bad_policy.policy.tls13 = false;
    bad_policy.certificates.resize(65);
    // The 65 records share one id, so the count must also be checked before duplicates.
    std::vector<tls::Certificate> many(65, cert_record("wild", {}));
    // The wild certificate covers each of these names, which leaves their number, 33 against a
    // limit of 32, as the reason for refusal.
    std::vector<std::string> hosts33;
    for (int i = 0; i < 33; ++i) hosts33.push_back("h" + std::to_string(i) + ".shop.test");
    tls::Certificate missing = cert_record("gone", {});
    // Shop.Test and shop.test. collide across two records after normalization. The exact
    // certificate does not cover shop.test either, yet the duplicate is what gets reported.
    // Uncovered names appear in the message in normalized form, *.y.test for *.Y.test. The unknown
    // default names a pair that exists on disk, which shows that the id is looked up among the
    // configured records and not among files.
    const std::vector<Case> cases{
        {"policy first", bad_policy, "at least one TLS protocol version must be enabled"},
        {"65", with(many), "at most 64 certificate bindings"},
        {"id with ..", with({cert_record("a..b", {})}),
         "certificate filenames must be simple relative filenames, not paths"},
        {"empty id", with({cert_record("", {})}), "certificate filenames must be simple relative filenames, not paths"},
        {"97-byte id", with({cert_record(std::string(97, 'i'), {})}),
         "certificate filenames must be simple relative filenames, not paths"},
        {"duplicate id", with({cert_record("wild", {}), cert_record("wild", {})}), "duplicate certificate id"},
        {"33 hosts", with({cert_record("wild", hosts33)}), "a certificate allows at most 32 DNS hostname patterns"},
        {"missing pair", with({missing}), "cannot open certificate input " + (certs / "gone.pem").string()},
        {"bad pattern", with({cert_record("wild", {"a.shop.test:80"})}),
         "invalid hostname: use an ASCII hostname without a port or wildcard"},
        {"duplicate binding",
         with({cert_record("wild", {"Shop.Test"}), cert_record("exact", {"a.shop.test", "shop.test."})}),
         "duplicate TLS hostname binding"},
        {"wildcard not covered", with({cert_record("exact", {"*.Y.test"})}), "certificate does not cover *.y.test"},
        {"exact not covered", with({cert_record("exact", {"b.shop.test"})}), "certificate does not cover b.shop.test"},
        {"unknown default", with({}, "wild"), "default_certificate references an unknown id"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(tls::compile(c.settings, certs)), c.message) << c.name;

    // Without a directory: nothing to do, or a refusal.
    const auto none = tls::compile(tls::Settings{}, std::nullopt);
    // Success without a value is a separate outcome from an error: compilation worked and there is
    // no TLS state.
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    EXPECT_EQ(error_of(tls::compile(with({}, "x"), std::nullopt)),
              "certificate configuration requires a certificate directory");
    EXPECT_EQ(error_of(tls::compile(with({cert_record("wild", {})}), std::nullopt)),
              "certificate configuration requires a certificate directory");

    // Without default_certificate the default pair must load.
    TempDir empty;
    EXPECT_EQ(error_of(tls::compile(tls::Settings{}, empty.path())),
              "cannot open certificate input " + (empty.path() / "default.pem").string());
}

TEST_F(Compile, ResolverChoosesByServerName) {
    tls::Settings settings;
    settings.certificates = {cert_record("wild", {"*.shop.test", "shop.test"}), cert_record("exact", {"a.shop.test"}),
                             cert_record("deep", {"*.b.shop.test"})};
    const auto state = tls::compile(settings, certs);
    ASSERT_TRUE(state && *state) << (state ? "" : state.error().joined());
    // A plain reference into the compiled state, so state has to stay alive for the rest of this
    // block.
    const auto& resolver = *(**state)->resolver();
    const auto wild = resolver.resolve("x.shop.test");
    const auto exact = resolver.resolve("a.shop.test");
    const auto deep = resolver.resolve("c.b.shop.test");
    const auto fallback = resolver.fallback();
    // Without these differences the table could pass while the resolver returned the same pair for
    // everything.
    EXPECT_NE(wild, fallback);
    EXPECT_NE(exact, wild);
    EXPECT_NE(deep, wild);
    struct Case {
        std::string name;  // empty: no server name
        std::shared_ptr<const tls::LoadedPair> pair;
    };
    // The wildcard spans several labels, so x.y.shop.test still gets wild. The name b.shop.test
    // also gets wild because *.b.shop.test needs a label in front, while x.b.shop.test takes deep
    // as the longer matching suffix. The underscore makes a name invalid, and it falls back
    // although its ending would fit the wildcard.
    const std::vector<Case> cases{
        {"", fallback},
        {"A.SHOP.TEST.", exact},
        {"shop.test", wild},
        {"x.y.shop.test", wild},
        {"b.shop.test", wild},
        {"x.b.shop.test", deep},
        {"under_score.shop.test", fallback},
        {"other.test", fallback},
        {"test", fallback},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolver.resolve(c.name.empty() ? std::nullopt : std::optional<std::string_view>(c.name)), c.pair)
            << c.name;
    }
    // The names are listed in sorted order, wildcards first because an asterisk sorts before
    // letters.
    EXPECT_EQ(resolver.debug_text(),
              "Resolver { names: [\"*.b.shop.test\", \"*.shop.test\", \"a.shop.test\", \"shop.test\"], fallback: "
              "LoadedPair }");

    // An empty section with a directory: no names, the default pair for everyone.
    const auto plain = tls::compile(tls::Settings{}, certs);
    ASSERT_TRUE(plain && *plain);
    EXPECT_TRUE((**plain)->resolver()->entries().empty());
    EXPECT_EQ((**plain)->resolver()->resolve("shop.test"), (**plain)->resolver()->fallback());
}

// The record lists no hosts, so the exact pair can only be reached here through its role as
// fallback.
TEST_F(Compile, DefaultCertificateBecomesTheFallback) {
    tls::Settings settings;
    settings.certificates = {cert_record("exact", {})};
    settings.default_certificate = "exact";
    const auto state = tls::compile(settings, certs);
    ASSERT_TRUE(state && *state);
    // Loading the files again gives a separate object, so the comparison uses the encoded chains
    // and not the pointers.
    const auto expected = tls::load_pair(certs, "exact.pem", "exact.key");
    EXPECT_EQ((**state)->resolver()->fallback()->der_chain(), (*expected)->der_chain());
}

TEST_F(Compile, ServerConfigurations) {
    const auto state = tls::compile(tls::Settings{}, certs);
    ASSERT_TRUE(state && *state);
    EXPECT_TRUE((**state)->main()->offers_http2());
    // Switching off one version is accepted as long as the other remains; the error table covers
    // the case with neither.
    tls::ProtocolPolicy only12;
    only12.tls13 = false;
    EXPECT_TRUE(tls::server_config((**state)->resolver(), only12, false));
    tls::ProtocolPolicy selected;
    selected.cipher_suites = {"TLS13_CHACHA20_POLY1305_SHA256", "TLS13_AES_128_GCM_SHA256"};
    const auto config = tls::server_config((**state)->resolver(), selected, false);
    ASSERT_TRUE(config);
    EXPECT_FALSE((*config)->offers_http2());

    // The builder reaches the same code through the service interface. Without a directory its
    // load still succeeds, but the state inside is empty.
    tls::Builder builder;
    const auto load = builder.load(tls::Settings{}, {}, {}, {}, certs);
    ASSERT_TRUE(load && load->state);
    EXPECT_TRUE(builder.server_config(*load->state, tls::ProtocolPolicy{}, true));
    const auto nothing = builder.load(tls::Settings{}, {}, {}, {}, std::nullopt);
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->state);
}

// The steps build on one admin value, so their order matters. With TLS off, no directory is needed
// and the result is empty. Once it is on, a directory is required, and the default settings
// suffice until a certificate id is set. That id must name a configured record: exact is unknown
// at first although its files exist.
TEST_F(Compile, Administration) {
    settings::Administration admin;
    EXPECT_FALSE(*tls::compile_admin(tls::Settings{}, admin, std::nullopt));
    admin.tls = true;
    EXPECT_EQ(error_of(tls::compile_admin(tls::Settings{}, admin, std::nullopt)),
              "administration TLS requires a certificate directory");
    EXPECT_TRUE(*tls::compile_admin(tls::Settings{}, admin, certs));
    admin.certificate_id = "exact";
    EXPECT_EQ(error_of(tls::compile_admin(tls::Settings{}, admin, certs)), "administration certificate id is unknown");
    tls::Settings section;
    section.certificates = {cert_record("exact", {})};
    const auto fixed = tls::compile_admin(section, admin, certs);
    ASSERT_TRUE(fixed && *fixed);
    // With an id selected, the source is one fixed pair instead of a resolver that looks at the
    // server name.
    EXPECT_EQ((**fixed)->source()->debug_text(), "Fixed(LoadedPair)");
}

}  // namespace
