/*
 * Checks which cipher suites a protocol policy yields for HTTP/3, and that QUIC crypto built from
 * a resolver can open server sessions. The first test runs a table of policies through the suite
 * selection alone. The second builds two real pairs, puts them in a resolver and goes from there
 * to a session, then shows that a policy refused by the selection is refused with the same message
 * one level up.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "tls/pair.h"
#include "tls/quic_crypto.h"

namespace {

using namespace tls_test;

tls::ProtocolPolicy policy(bool tls13, std::vector<std::string> suites) {
    tls::ProtocolPolicy p;
    p.tls13 = tls13;
    p.cipher_suites = std::move(suites);
    return p;
}

TEST(QuicCipherSuites, PolicyDecidesTheSuitesInProviderOrder) {
    struct Case {
        tls::ProtocolPolicy policy;
        std::vector<std::string> suites;  // empty: the error below
        std::string error;
    };
    // An AES-256 suite alone fails although it is a TLS 1.3 suite, while AES-128-GCM alone passes:
    // QUIC protects its Initial packets with AES-128-GCM. In the ChaCha20 row the policy names
    // ChaCha20 first but the result puts AES-128 first, so the policy filters the suites and does
    // not order them. TLS 1.2 names are dropped as long as a TLS 1.3 one remains.
    const Case cases[] = {
        {policy(true, {}),
         {"TLS13_AES_256_GCM_SHA384", "TLS13_AES_128_GCM_SHA256", "TLS13_CHACHA20_POLY1305_SHA256"},
         ""},
        {policy(false, {}), {}, "HTTP/3 requires TLS 1.3 and a TLS 1.3 cipher suite"},
        {policy(false, {"TLS13_AES_128_GCM_SHA256"}), {}, "HTTP/3 requires TLS 1.3 and a TLS 1.3 cipher suite"},
        {policy(true, {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"}),
         {},
         "HTTP/3 requires TLS 1.3 and a TLS 1.3 cipher suite"},
        {policy(true, {"TLS13_AES_256_GCM_SHA384"}), {}, "no initial cipher suite found"},
        {policy(true, {"TLS13_CHACHA20_POLY1305_SHA256", "TLS13_AES_128_GCM_SHA256"}),
         {"TLS13_AES_128_GCM_SHA256", "TLS13_CHACHA20_POLY1305_SHA256"},
         ""},
        {policy(true, {"TLS13_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"}),
         {"TLS13_AES_128_GCM_SHA256"},
         ""},
    };
    for (const Case& c : cases) {
        auto suites = tls::quic_cipher_suites(c.policy);
        if (c.error.empty()) {
            ASSERT_TRUE(suites) << suites.error().joined();
            EXPECT_EQ(*suites, c.suites);
        } else {
            ASSERT_FALSE(suites);
            EXPECT_EQ(suites.error().joined(), c.error);
        }
    }
}

TEST(QuicCrypto, ImportsEveryPairOfTheResolverAndMakesSessions) {
    const Key ec(KeyKind::ec_p256);
    const Key rsa(KeyKind::rsa2048);
    auto ec_pair = tls::parse_pair(bytes(certificate(san({"a.test"}), ec)), bytes(ec.pem()));
    auto rsa_pair = tls::parse_pair(bytes(chain(san({"b.test"}), rsa, 2)), bytes(rsa.pem(KeyForm::traditional)));
    ASSERT_TRUE(ec_pair && rsa_pair);
    // The RSA chain is bound to b.test and the EC pair is the default, so the import meets both
    // key types.
    auto resolver = std::make_shared<const tls::Resolver>(
        std::unordered_map<std::string, std::shared_ptr<const tls::LoadedPair>>{{"b.test", *rsa_pair}}, *ec_pair);
    auto crypto = tls::quic_crypto(resolver, policy(true, {}));
    ASSERT_TRUE(crypto) << crypto.error().joined();
    // An empty suite list in the policy means no restriction, hence three suites.
    EXPECT_EQ((*crypto)->cipher_suites().size(), 3u);
    auto session = (*crypto)->server_session([](void*) -> void* { return nullptr; }, nullptr);
    ASSERT_TRUE(session) << session.error().joined();
    EXPECT_NE((*session)->native(), nullptr);

    auto refused = tls::quic_crypto(resolver, policy(true, {"TLS13_AES_256_GCM_SHA384"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().joined(), "no initial cipher suite found");
}

}  // namespace
