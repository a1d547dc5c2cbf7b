#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "base/secret_buffer.h"
#include "fixtures.h"
#include "tls/pair.h"
#include "tls/pem.h"

namespace fs = std::filesystem;
using namespace tls_test;

namespace {

std::string error_of(const auto& result) { return result ? std::string("ok") : result.error().message(); }

TEST(SecretBuffer, KeepsBytesAcrossGrowthAndMoves) {
    base::SecretBuffer buffer;
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        buffer.push_back(static_cast<std::uint8_t>('a' + i % 26));
        expected += static_cast<char>('a' + i % 26);
    }
    base::SecretBuffer moved = std::move(buffer);
    EXPECT_EQ(moved.view(), expected);
    EXPECT_TRUE(buffer.empty());
    moved.clear();
    EXPECT_EQ(moved.capacity(), 0u);
}

TEST(PemReader, SectionsAndErrors) {
    const std::string good =
        "junk\n-----BEGIN A-----\nAAEC\n-----END A-----\ntext\r\n-----BEGIN B-----\r\n"
        "AwQ=\r\n-----END B-----\r\n";
    tls::PemReader reader(bytes(good));
    auto a = reader.next();
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->label, "A");
    EXPECT_EQ((*a)->der.view(), std::string("\x00\x01\x02", 3));
    auto b = reader.next();
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->label, "B");
    EXPECT_EQ((*b)->der.view(), std::string("\x03\x04", 2));
    auto end = reader.next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);

    for (const std::string bad :
         {"-----BEGIN A-----\nAAEC\n", "-----BEGIN A-----\nAAEC\n-----END B-----\n",
          "-----BEGIN A-----\nAA*C\n-----END A-----\n", "-----BEGIN A-----\nAAE\n-----END A-----\n",
          "-----BEGIN A-----\n-----BEGIN A-----\nAAEC\n-----END A-----\n"}) {
        tls::PemReader failing(bytes(bad));
        EXPECT_FALSE(failing.next()) << bad;
    }
}

class PairFiles : public ::testing::Test {
protected:
    TempDir dir;
    Key key;
    std::string cert = certificate(san({"a.test"}), key);
};

TEST_F(PairFiles, ReadPemFileRules) {
    const fs::path key_path = dir.path() / "k.key";
    struct Case {
        unsigned mode;
        bool private_key;
        bool ok;
    };
    for (const Case& c : {Case{0640, true, false}, Case{0604, true, false}, Case{0600, true, true},
                          Case{0400, true, true}, Case{0700, true, true}, Case{0644, false, true}}) {
        write_file(key_path, "x", c.mode);
        const auto read = tls::read_pem(key_path, c.private_key);
        EXPECT_EQ(read.has_value(), c.ok) << std::oct << c.mode;
        if (!c.ok) {
            EXPECT_EQ(read.error().message(), "private key permissions must be 600: " + key_path.string());
        }
    }

    const fs::path big = dir.path() / "big.pem";
    write_file(big, std::string(131072, 'x'));
    EXPECT_EQ(tls::read_pem(big, false)->size(), 131072u);
    write_file(big, std::string(131073, 'x'));
    EXPECT_EQ(error_of(tls::read_pem(big, false)), "certificate inputs must be regular files up to 128 KiB");

    const fs::path link = dir.path() / "link.pem";
    fs::create_symlink(big, link);
    const auto via_link = tls::read_pem(link, false);
    ASSERT_FALSE(via_link);
    EXPECT_EQ(via_link.error().message(), "cannot open certificate input " + link.string());
    EXPECT_EQ(via_link.error().chain().size(), 2u);

    // A symbolic link to the containing directory is followed.
    fs::create_directory(dir.path() / "real");
    write_file(dir.path() / "real" / "c.pem", "x");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
    EXPECT_TRUE(tls::read_pem(dir.path() / "alias" / "c.pem", false));

    EXPECT_EQ(error_of(tls::read_pem(dir.path() / "real", false)),
              "certificate inputs must be regular files up to 128 KiB");
    EXPECT_EQ(error_of(tls::read_pem("/dev/null", false)), "certificate inputs must be regular files up to 128 KiB");
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(error_of(tls::read_pem(fifo, false)), "certificate inputs must be regular files up to 128 KiB");
    EXPECT_EQ(error_of(tls::read_pem(dir.path() / "missing.pem", false)),
              "cannot open certificate input " + (dir.path() / "missing.pem").string());
}

TEST_F(PairFiles, ParsePairKeyEncodingsAndSectionOrder) {
    Key rsa(KeyKind::rsa2048);
    const std::string rsa_cert = certificate(san({"r.test"}), rsa);
    struct Case {
        std::string cert;
        std::string key;
    };
    const std::vector<Case> cases{
        {cert, key.pem(KeyForm::pkcs8)},
        {cert, key.pem(KeyForm::traditional)},  // SEC1
        {rsa_cert, rsa.pem(KeyForm::traditional)},  // PKCS#1
        {rsa_cert, rsa.pem(KeyForm::pkcs8)},
        // A certificate file that also holds a key; a key file with certificates before the key,
        // and with a second key after it.
        {cert + rsa.pem(),
         cert + "-----BEGIN PUBLIC KEY-----\nAAEC\n-----END PUBLIC KEY-----\n" + key.pem() + rsa.pem()},
    };
    for (const auto& c : cases) {
        const auto pair = tls::parse_pair(bytes(c.cert), bytes(c.key));
        EXPECT_TRUE(pair) << (pair ? "" : pair.error().joined());
    }
}

TEST_F(PairFiles, ParsePairRefusals) {
    Key other;
    Key small(KeyKind::rsa1024);
    Key rsa(KeyKind::rsa2048);
    struct Case {
        std::string name;
        std::string cert;
        std::string key;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no certificate", key.pem(), key.pem(), "certificate chain must contain 1..16 PEM certificates"},
        {"17 certificates", chain(san({"a.test"}), key, 16), key.pem(),
         "certificate chain must contain 1..16 PEM certificates"},
        {"encrypted key only", cert, key.pem(KeyForm::encrypted_pkcs8), "no supported PEM private key found"},
        {"no key", cert, cert, "no supported PEM private key found"},
        {"mismatch", cert, other.pem(), "certificate and private key do not match"},
        {"small RSA key", certificate(san({"a.test"}), small), small.pem(),
         "certificate refused by the system TLS security level"},
        {"SHA-1 signature", certificate(sha1(san({"a.test"})), rsa, &other, "CA"), rsa.pem(),
         "certificate refused by the system TLS security level"},
        {"malformed certificate PEM", "-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n", key.pem(),
         "invalid PEM base64 data"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(tls::parse_pair(bytes(c.cert), bytes(c.key))), c.message) << c.name;
    }
    EXPECT_TRUE(tls::parse_pair(bytes(chain(san({"a.test"}), key, 15)), bytes(key.pem())));
}

TEST_F(PairFiles, StoreAndLoad) {
    const std::string key_pem = key.pem();
    ASSERT_TRUE(tls::store_pair(dir.path(), "site", bytes(cert), bytes(key_pem)));
    EXPECT_EQ(read_file(dir.path() / "site.pem"), cert);
    EXPECT_EQ(read_file(dir.path() / "site.key"), key_pem);
    EXPECT_EQ(file_mode(dir.path() / "site.pem") & 0077, 0u);
    EXPECT_EQ(file_mode(dir.path() / "site.key") & 0077, 0u);
    const auto loaded = tls::load_pair(dir.path(), "site.pem", "site.key");
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)->der_chain().size(), 1u);
    EXPECT_TRUE((*loaded)->pkcs8_der());

    EXPECT_EQ(error_of(tls::store_pair(dir.path(), "site", bytes(cert), bytes(key_pem))),
              "certificate files already exist; use a new name for safe rotation");
    write_file(dir.path() / "half.key", "old");
    EXPECT_EQ(error_of(tls::store_pair(dir.path(), "half", bytes(cert), bytes(key_pem))),
              "certificate files already exist; use a new name for safe rotation");
    EXPECT_FALSE(fs::exists(dir.path() / "half.pem"));
    EXPECT_EQ(read_file(dir.path() / "half.key"), "old");

    for (const std::string& name : std::vector<std::string>{"a/b", "", "a..b", "x.", std::string(93, 'n')}) {
        EXPECT_EQ(error_of(tls::store_pair(dir.path(), name, bytes(cert), bytes(key_pem))),
                  "certificate filenames must be simple relative filenames, not paths")
            << name;
    }
    for (const std::string& name :
         std::vector<std::string>{"../a.pem", "a/b.pem", "a..pem", "", std::string(97, 'n')}) {
        EXPECT_EQ(error_of(tls::load_pair(dir.path(), name, "site.key")),
                  "certificate filenames must be simple relative filenames, not paths");
        EXPECT_EQ(error_of(tls::load_pair(dir.path(), "site.pem", name)),
                  "certificate filenames must be simple relative filenames, not paths");
    }
    // A mismatched pair is refused before anything is written.
    Key other;
    EXPECT_EQ(error_of(tls::store_pair(dir.path(), "mixed", bytes(cert), bytes(other.pem()))),
              "certificate and private key do not match");
    EXPECT_FALSE(fs::exists(dir.path() / "mixed.key"));
}

TEST_F(PairFiles, StoreRemovesTheKeyWhenTheCertificateCannotBeWritten) {
    // A dangling symbolic link at N.pem passes the existence check (it follows links) and then
    // stops the exclusive create.
    fs::create_symlink(dir.path() / "nowhere", dir.path() / "n.pem");
    const std::string key_pem = key.pem();
    EXPECT_FALSE(tls::store_pair(dir.path(), "n", bytes(cert), bytes(key_pem)));
    EXPECT_FALSE(fs::exists(dir.path() / "n.key"));
}

TEST_F(PairFiles, DerChainAndPkcs8Export) {
    const std::string pem = chain(san({"a.test"}), key, 2);
    const auto pair = tls::parse_pair(bytes(pem), bytes(key.pem(KeyForm::traditional)));
    ASSERT_TRUE(pair);
    std::vector<std::vector<std::uint8_t>> expected;
    tls::PemReader reader(bytes(pem));
    while (auto section = reader.next()) {
        if (!*section) break;
        expected.emplace_back((*section)->der.bytes().begin(), (*section)->der.bytes().end());
    }
    EXPECT_EQ((*pair)->der_chain(), expected);
    // The PKCS#8 export loads back as the same key.
    const auto pkcs8 = (*pair)->pkcs8_der();
    ASSERT_TRUE(pkcs8);
    std::string reencoded = "-----BEGIN PRIVATE KEY-----\n";
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto der = pkcs8->bytes();
    for (std::size_t i = 0; i < der.size(); i += 3) {
        const std::uint32_t n =
            (der[i] << 16) | ((i + 1 < der.size() ? der[i + 1] : 0) << 8) | (i + 2 < der.size() ? der[i + 2] : 0);
        reencoded += kAlphabet[(n >> 18) & 63];
        reencoded += kAlphabet[(n >> 12) & 63];
        reencoded += i + 1 < der.size() ? kAlphabet[(n >> 6) & 63] : '=';
        reencoded += i + 2 < der.size() ? kAlphabet[n & 63] : '=';
    }
    reencoded += "\n-----END PRIVATE KEY-----\n";
    EXPECT_TRUE(tls::parse_pair(bytes(pem), bytes(reencoded)));
}

TEST_F(PairFiles, WriteNewNeverOverwrites) {
    const fs::path path = dir.path() / "f";
    ASSERT_TRUE(tls::write_new(path, bytes(std::string("one"))));
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_FALSE(tls::write_new(path, bytes(std::string("two"))));
    EXPECT_EQ(read_file(path), "one");
}

TEST_F(PairFiles, Coverage) {
    Key k;
    const std::string wildcard = certificate(san({"*.shop.test", "exact.test"}), k);
    const auto pair = tls::parse_pair(bytes(wildcard), bytes(k.pem()));
    ASSERT_TRUE(pair);
    struct Case {
        std::string name;
        bool covered;
    };
    for (const Case& c :
         {Case{"a.shop.test", true}, Case{"zelgate-wildcard-check.shop.test", true}, Case{"a.b.shop.test", false},
          Case{"shop.test", false}, Case{"exact.test", true}, Case{"other.test", false}, Case{"127.0.0.1", false},
          Case{"-bad.test", false}, Case{"under_score.shop.test", false}}) {
        EXPECT_EQ((*pair)->covers(c.name).has_value(), c.covered) << c.name;
    }
}

}  // namespace
