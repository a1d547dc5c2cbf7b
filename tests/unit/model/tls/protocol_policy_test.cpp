/*
 * Tests the rules for TLS versions and cipher suites: what `validate()` refuses and in which
 * order, which suites are in effect, when HTTP/3 is possible, and when a virtual host's policy
 * fits within the global one. An empty suite list means no selection, so all suites of the enabled
 * versions apply. That reading runs through the tests, since it makes an empty list wider than any
 * selection. The tables compare messages, with an empty one standing for success.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/tls/protocol_policy.h"

namespace {

using tls::ProtocolPolicy;
using Names = std::vector<std::string>;

// The first two are TLS 1.3 suites and the third is a TLS 1.2 suite. The version-matching cases
// depend on that split.
const std::string kAes256 = "TLS13_AES_256_GCM_SHA384";
const std::string kAes128 = "TLS13_AES_128_GCM_SHA256";
const std::string kRsa128 = "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256";

// Turns success into an empty string, so one comparison covers both accepted and refused cases.
std::string message_of(const base::Status& status) { return status ? std::string() : status.error().message(); }

ProtocolPolicy policy(bool tls12, bool tls13, Names suites = {}) {
    return ProtocolPolicy{tls12, tls13, std::move(suites)};
}

TEST(ProtocolPolicy, VocabularyInProviderOrder) {
    const Names expected = {
        "TLS13_AES_256_GCM_SHA384",
        "TLS13_AES_128_GCM_SHA256",
        "TLS13_CHACHA20_POLY1305_SHA256",
        "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
        "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
        "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
        "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
        "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
        "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
    };
    // The order is part of the contract: the three TLS 1.3 names come first, then six for TLS 1.2,
    // ECDSA before RSA. A default policy yields the same list unchanged.
    EXPECT_EQ(tls::cipher_suite_names(), expected);
    EXPECT_EQ(ProtocolPolicy{}.effective_cipher_suites(), expected);
}

TEST(ProtocolPolicy, Validation) {
    // Sixteen names pass the count limit, so the unknown name is what gets reported. The repeats
    // do not matter, because the first entry already fails.
    Names sixteen_unknown(16, "nope");
    // This name is valid, so without the count check coming first the message would be about a
    // duplicate.
    Names seventeen(17, kAes128);
    struct Case {
        const char* name;
        ProtocolPolicy policy;
        const char* message;
    };
    // The checks run in the order versions, count, names, then match with the versions. Names are
    // walked from the front: in `{kAes128, "x", kAes128}` the unknown second entry is reported
    // before the repeated third is reached. The last check needs only one usable suite, so a mixed
    // list passes with TLS 1.3 alone, and both versions may be on with only TLS 1.2 suites listed.
    const std::vector<Case> cases = {
        {"default", ProtocolPolicy{}, ""},
        {"versions before names", policy(false, false, {"bogus"}), "at least one TLS protocol version must be enabled"},
        {"seventeen repeated names fail on the count", policy(true, true, seventeen),
         "at most 16 TLS cipher suites may be selected"},
        {"sixteen names reach the name check", policy(true, true, sixteen_unknown), "unknown TLS cipher suite: nope"},
        {"lower-case name is unknown", policy(true, true, {"tls13_aes_128_gcm_sha256"}),
         "unknown TLS cipher suite: tls13_aes_128_gcm_sha256"},
        {"repeated name", policy(true, true, {kAes128, kRsa128, kAes128}),
         "duplicate TLS cipher suite: TLS13_AES_128_GCM_SHA256"},
        {"unknown test comes first for each name", policy(true, true, {kAes128, "x", kAes128}),
         "unknown TLS cipher suite: x"},
        {"TLS 1.3 only with a TLS 1.2 suite", policy(false, true, {kRsa128}),
         "selected TLS cipher suites do not match the enabled protocol versions"},
        {"TLS 1.2 only with a TLS 1.3 suite", policy(true, false, {kAes256}),
         "selected TLS cipher suites do not match the enabled protocol versions"},
        {"TLS 1.2 only, all suites", policy(true, false), ""},
        {"TLS 1.3 only, mixed list", policy(false, true, {kRsa128, kAes128}), ""},
        {"both with one TLS 1.3 suite", policy(true, true, {kAes128}), ""},
        {"both with only TLS 1.2 suites", policy(true, true, {kRsa128}), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of(c.policy.validate()), c.message) << c.name;
}

TEST(ProtocolPolicy, EffectiveSuitesKeepListOrderAndVersions) {
    // A selection keeps its own order and is not rearranged into the vocabulary's, where the
    // AES-256 suite comes first.
    EXPECT_EQ(policy(true, true, {kRsa128, kAes256}).effective_cipher_suites(), (Names{kRsa128, kAes256}));
    EXPECT_EQ(policy(false, true, {kRsa128, kAes256}).effective_cipher_suites(), (Names{kAes256}));
    // Nine suites less the three for TLS 1.3 leave six.
    EXPECT_EQ(policy(true, false).effective_cipher_suites().size(), 6u);
    EXPECT_EQ(policy(true, false).effective_cipher_suites().front(), "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384");
    EXPECT_EQ(policy(false, true).effective_cipher_suites(),
              (Names{kAes256, kAes128, "TLS13_CHACHA20_POLY1305_SHA256"}));
    // The list is computed without validating, so a policy that `validate()` refuses gives an
    // empty result here.
    EXPECT_TRUE(policy(false, false).effective_cipher_suites().empty());
}

TEST(ProtocolPolicy, AllowsHttp3) {
    EXPECT_TRUE(ProtocolPolicy{}.allows_http3());
    EXPECT_TRUE(policy(true, true, {kAes128}).allows_http3());
    // Enabling TLS 1.3 is not enough: the selection must leave at least one TLS 1.3 suite in
    // effect.
    EXPECT_FALSE(policy(true, true, {kRsa128}).allows_http3());
    EXPECT_FALSE(policy(true, false).allows_http3());
    EXPECT_TRUE(policy(false, true, {kRsa128, kAes128}).allows_http3());
}

TEST(ProtocolPolicy, Http3CheckOnlyWithAnHttp3Listener) {
    const std::string message = "HTTP/3 listeners require TLS 1.3 and a TLS 1.3 cipher suite in the global TLS policy";
    // A valid TLS-1.2-only policy is fine as long as no listener serves HTTP/3.
    EXPECT_TRUE(tls::check_http3_policy(policy(true, false), false));
    EXPECT_EQ(message_of(tls::check_http3_policy(policy(true, false), true)), message);
    // This policy passes `validate()`, so the HTTP/3 check has to be made in addition to it.
    EXPECT_EQ(message_of(tls::check_http3_policy(policy(true, true, {kRsa128}), true)), message);
    EXPECT_TRUE(tls::check_http3_policy(ProtocolPolicy{}, true));
}

TEST(ProtocolPolicy, Narrowing) {
    struct Case {
        const char* name;
        ProtocolPolicy vhost;
        ProtocolPolicy global;
        std::string message;
    };
    // Both policies are validated first, the virtual host's before the global one. Then a host may
    // switch a version off but not on. Under a global selection the host must choose names from
    // it, because its empty list would mean all suites and so widen the policy. Under an empty
    // global list it may pick freely, as the first case does.
    const std::vector<Case> cases = {
        {"TLS 1.3 subset of an open global", policy(false, true, {kAes256}), ProtocolPolicy{}, ""},
        {"vhost may disable a version", policy(true, false), ProtocolPolicy{}, ""},
        {"vhost enables TLS 1.2", ProtocolPolicy{}, policy(false, true),
         "per-vhost TLS policy cannot enable TLS 1.2 when it is disabled globally"},
        {"vhost enables TLS 1.3", ProtocolPolicy{}, policy(true, false),
         "per-vhost TLS policy cannot enable TLS 1.3 when it is disabled globally"},
        {"vhost selects nothing under a global list", ProtocolPolicy{}, policy(true, true, {kAes128}),
         "per-vhost TLS policy must select from the globally allowed cipher suites"},
        {"vhost name not in the global list", policy(true, true, {kAes256}), policy(true, true, {kAes128}),
         "per-vhost TLS cipher suite is not allowed globally: " + kAes256},
        {"vhost names within the global list", policy(true, true, {kAes128}), policy(true, true, {kRsa128, kAes128}),
         ""},
        {"invalid vhost policy reports its own message first", policy(false, false), policy(true, false),
         "at least one TLS protocol version must be enabled"},
        {"then the global policy", policy(true, false), policy(true, true, {"x"}), "unknown TLS cipher suite: x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of(c.vhost.validate_narrower_than(c.global)), c.message) << c.name;
    }
}

TEST(ProtocolPolicy, EqualityMeansSameVersionsAndSameOrder) {
    EXPECT_EQ(policy(true, true, {kAes128, kRsa128}), policy(true, true, {kAes128, kRsa128}));
    // Order counts in the comparison because it also carries through to the effective suites.
    EXPECT_NE(policy(true, true, {kAes128, kRsa128}), policy(true, true, {kRsa128, kAes128}));
    EXPECT_NE(policy(true, true), policy(false, true));
}

}  // namespace
