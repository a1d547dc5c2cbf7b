#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "tls/generate.h"
#include "tls/metadata.h"
#include "tls/pair.h"

namespace fs = std::filesystem;
using namespace tls_test;

namespace {

std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().message(); }

TEST(DefaultPair, FirstStartCreatesItThenKeepsIt) {
    TempDir root;
    const fs::path certs = root.path() / "certs";
    ASSERT_TRUE(tls::initialize_default(certs)) << tls::initialize_default(certs).error().joined();
    EXPECT_EQ(file_mode(certs) & 0777, 0700u);
    EXPECT_EQ(file_mode(certs / "default.pem"), 0600u);
    EXPECT_EQ(file_mode(certs / "default.key"), 0600u);
    const std::string pem = read_file(certs / "default.pem");
    EXPECT_EQ(san_entries(pem),
              (std::vector<std::string>{"DNS:localhost", "DNS:demo.localhost", "IP:127.0.0.1", "IP:0:0:0:0:0:0:0:1"}));
    const auto metadata = tls::certificate_metadata(certs, "default.pem", 0);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->not_before, "1975-01-01T00:00:00Z");
    EXPECT_EQ(metadata->not_after, "4096-01-01T00:00:00Z");
    EXPECT_EQ(metadata->dns_names, (std::vector<std::string>{"demo.localhost", "localhost"}));
    EXPECT_TRUE(metadata->certificate_issuer.has_value());

    // A second start keeps the pair as it is.
    ASSERT_TRUE(tls::initialize_default(certs));
    EXPECT_EQ(read_file(certs / "default.pem"), pem);
}

TEST(DefaultPair, GeneratedCertificatesHaveDistinctSerials) {
    TempDir a;
    TempDir b;
    ASSERT_TRUE(tls::initialize_default(a.path() / "certs"));
    ASSERT_TRUE(tls::initialize_default(b.path() / "certs"));
    // Same names and issuer: only a random serial tells them apart for a browser.
    EXPECT_NE(read_file(a.path() / "certs" / "default.pem"), read_file(b.path() / "certs" / "default.pem"));
}

TEST(DefaultPair, BrokenStates) {
    TempDir root;
    const fs::path certs = root.path() / "certs";
    ASSERT_TRUE(tls::initialize_default(certs));
    const std::string key = read_file(certs / "default.key");

    fs::remove(certs / "default.pem");
    EXPECT_EQ(error_of(tls::initialize_default(certs)),
              "incomplete default certificate pair; restore both default.pem and default.key");
    EXPECT_FALSE(fs::exists(certs / "default.pem"));

    TempDir other;
    const fs::path loose = other.path() / "certs";
    ASSERT_TRUE(tls::initialize_default(loose));
    fs::permissions(loose / "default.key", fs::perms(0644));
    EXPECT_EQ(error_of(tls::initialize_default(loose)),
              "private key permissions must be 600: " + (loose / "default.key").string());
}

TEST(Generate, NamesAndRefusals) {
    TempDir root;
    const fs::path certs = root.path() / "certs";
    ASSERT_TRUE(tls::generate(certs, "site", {"Shop.Example.", "*.Wild.Test", "::1", "10.0.0.1"}));
    EXPECT_EQ(san_entries(read_file(certs / "site.pem")),
              (std::vector<std::string>{"DNS:shop.example", "DNS:*.wild.test", "IP:0:0:0:0:0:0:0:1", "IP:10.0.0.1"}));
    EXPECT_TRUE(tls::load_pair(certs, "site.pem", "site.key"));

    struct Case {
        std::string name;
        std::vector<std::string> hosts;
        std::string message;
    };
    const std::vector<Case> cases{
        {"none", {}, "provide 1..32 certificate SANs"},
        {"many", std::vector<std::string>(33, "a.test"), "provide 1..32 certificate SANs"},
        {"site", {"a.test"}, "certificate files already exist; use a new name for safe rotation"},
        {"a/b", {"a.test"}, "certificate filenames must be simple relative filenames, not paths"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(tls::generate(certs, c.name, c.hosts)), c.message) << c.name;
    EXPECT_FALSE(fs::exists(certs / "a"));
    // Hosts with a port or in brackets fail host normalisation.
    EXPECT_FALSE(tls::generate(certs, "p", {"[::1]"}));
    EXPECT_FALSE(tls::generate(certs, "p", {"a.test:443"}));
    EXPECT_FALSE(fs::exists(certs / "p.key"));

    // "default" is refused before the directory is created or locked.
    const fs::path untouched = root.path() / "untouched";
    EXPECT_EQ(error_of(tls::generate(untouched, "default", {"a.test"})),
              "the default certificate is managed at startup; use another name");
    EXPECT_EQ(error_of(tls::import(untouched, "default", "a", "b")),
              "use a named certificate and configure default_certificate instead");
    EXPECT_FALSE(fs::exists(untouched));
}

TEST(Import, CopiesBytesUnderTheFileRules) {
    TempDir root;
    const fs::path certs = root.path() / "certs";
    Key key;
    const std::string cert = certificate(san({"a.test"}), key) + "trailing text\n";
    const std::string key_pem = "comment\n" + key.pem();
    write_file(root.path() / "in.pem", cert, 0644);
    write_file(root.path() / "in.key", key_pem, 0600);
    ASSERT_TRUE(tls::import(certs, "imported", root.path() / "in.pem", root.path() / "in.key"));
    EXPECT_EQ(read_file(certs / "imported.pem"), cert);
    EXPECT_EQ(read_file(certs / "imported.key"), key_pem);
    EXPECT_EQ(error_of(tls::import(certs, "imported", root.path() / "in.pem", root.path() / "in.key")),
              "certificate files already exist; use a new name for safe rotation");

    write_file(root.path() / "open.key", key_pem, 0644);
    EXPECT_EQ(error_of(tls::import(certs, "x", root.path() / "in.pem", root.path() / "open.key")),
              "private key permissions must be 600: " + (root.path() / "open.key").string());
    fs::create_symlink(root.path() / "in.key", root.path() / "link.key");
    EXPECT_EQ(error_of(tls::import(certs, "x", root.path() / "in.pem", root.path() / "link.key")),
              "cannot open certificate input " + (root.path() / "link.key").string());
}

}  // namespace
