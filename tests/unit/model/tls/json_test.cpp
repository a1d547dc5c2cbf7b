/*
 * Pins the JSON form of the TLS settings in both directions: which texts read into which structs,
 * which are refused with what message and path, and what the writers emit. Input takes two routes,
 * straight from text or through a parsed JSON value, and the two can differ on duplicate keys and
 * on surplus array elements. Structs may be given as objects or as positional arrays. The shared
 * `json_flavours` helpers do most of the checking, while the later tests call `json::parse`,
 * `json::from_value` and the writers directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/value.h"
#include "json/write.h"
#include "model/tls/settings.h"
#include "support/json_flavours.h"

namespace {

using json_flavours::expect_reads;
using json_flavours::expect_refused;
using json_flavours::expect_round_trip;
using json_flavours::kReads;
using tls::Certificate;
using tls::Issuer;
using tls::ProtocolPolicy;
using tls::Settings;

// Fills only the members that a certificate object must have. The issuer and `covered_hosts` keep
// their defaults, so a test that needs them sets them on the result.
Certificate certificate(std::string id, std::vector<std::string> hosts = {}) {
    Certificate out;
    out.id = std::move(id);
    out.hosts = std::move(hosts);
    out.cert_file = "a.pem";
    out.key_file = "a.key";
    return out;
}

TEST(TlsSettingsJson, Reads) {
    // `Settings` accepts an empty object and an empty array alike, because each of its members has
    // a default. `Certificate` does not, as the length test below shows.
    expect_reads("{}", Settings{});
    expect_reads("[]", Settings{});
    expect_reads(R"({"default_certificate":null,"certificates":[],"policy":{}})", Settings{});

    Settings full;
    full.default_certificate = "";
    // The repeated upper-case host must come back unchanged: reading neither folds case nor
    // removes duplicates.
    Certificate managed = certificate("shop", {"SHOP.test", "SHOP.test"});
    managed.issuer = Issuer{"http01", "staging", false};
    managed.covered_hosts = {"shop.test"};
    full.certificates = {managed, certificate("plain")};
    // The text below leaves out `tls13`, so the `true` here comes from the member's default and
    // not from the input.
    full.policy = ProtocolPolicy{false, true, {"TLS13_AES_128_GCM_SHA256"}};
    expect_reads(
        R"({"default_certificate":"","certificates":[)"
        R"({"issuer":{"provider":"http01","environment":"staging","auto_renew":false},"id":"shop",)"
        R"("covered_hosts":["shop.test"],"hosts":["SHOP.test","SHOP.test"],"cert_file":"a.pem","key_file":"a.key"},)"
        R"({"issuer":null,"id":"plain","hosts":[],"cert_file":"a.pem","key_file":"a.key"}],)"
        R"("policy":{"tls12":false,"cipher_suites":["TLS13_AES_128_GCM_SHA256"]}})",
        full);

    // The array form may stop early when the remaining members have defaults: the absent third
    // element leaves `auto_renew` at true.
    expect_reads(R"(["http01","staging"])", Issuer{"http01", "staging", true});
    // Positions follow the order issuer, id, covered_hosts, hosts, cert_file, key_file. The null
    // in front means that there is no issuer.
    expect_reads(R"([null,"a",[],[],"a.pem","a.key"])", certificate("a"));
    // Reading checks shape only. An id with `../`, an empty host, a slash in a file name and an
    // empty key file all get through, so a caller cannot take a successful read as proof of valid
    // names.
    expect_reads(R"({"id":"../x","hosts":[""],"cert_file":"a/b","key_file":""})",
                 Certificate{{}, "../x", {}, {""}, "a/b", ""});
    expect_reads(R"([true,false])", ProtocolPolicy{true, false, {}});
}

TEST(TlsSettingsJson, Refusals) {
    expect_refused<Settings>("null", "invalid type: null, expected struct Settings");
    expect_refused<Settings>(R"({"certificates":null})", "invalid type: null, expected a sequence", "certificates");
    expect_refused<Settings>(R"({"policy":null})", "invalid type: null, expected struct ProtocolPolicy", "policy");
    // Keys are case-sensitive. For an unknown key the path ends in that key, whereas a missing
    // field is reported at the object that lacks it.
    expect_refused<Settings>(R"({"Policy":{}})",
                             "unknown field `Policy`, expected one of `default_certificate`, `certificates`, `policy`",
                             "Policy");
    // Absent members are reported one at a time in declaration order. `issuer` and `covered_hosts`
    // may be absent, so the first complaint is about `id`, then `hosts`, then `cert_file`.
    expect_refused<Settings>(R"({"certificates":[{}]})", "missing field `id`", "certificates[0]");
    expect_refused<Settings>(R"({"certificates":[{"id":"a"}]})", "missing field `hosts`", "certificates[0]");
    expect_refused<Settings>(R"({"certificates":[{"id":"a","hosts":[]}]})", "missing field `cert_file`",
                             "certificates[0]");
    expect_refused<Settings>(R"({"certificates":[{"id":"a","hosts":null,"cert_file":"c","key_file":"k"}]})",
                             "invalid type: null, expected a sequence", "certificates[0].hosts");
    // `covered_hosts` may be left out but may not be null. Only `issuer` treats null as absent
    // within a certificate.
    expect_refused<Settings>(
        R"({"certificates":[{"id":"a","hosts":[],"covered_hosts":null,"cert_file":"c","key_file":"k"}]})",
        "invalid type: null, expected a sequence", "certificates[0].covered_hosts");
    // The unknown key is met before the absent keys are settled, on every path.
    expect_refused<Settings>(R"({"certificates":[{"Hosts":[]}]})",
                             "unknown field `Hosts`, expected one of `issuer`, `id`, `covered_hosts`, `hosts`, "
                             "`cert_file`, `key_file`",
                             "certificates[0].Hosts");
    expect_refused<Settings>(R"({"certificates":[{"cert-file":"x"}]})",
                             "unknown field `cert-file`, expected one of `issuer`, `id`, `covered_hosts`, `hosts`, "
                             "`cert_file`, `key_file`",
                             "certificates[0].cert-file");
    // A given issuer must be complete apart from `auto_renew`, so the provider alone is not
    // enough.
    expect_refused<Settings>(
        R"({"certificates":[{"issuer":{"provider":"http01"},"id":"a","hosts":[],"cert_file":"c","key_file":"k"}]})",
        "missing field `environment`", "certificates[0].issuer");
    expect_refused<Settings>(
        R"({"certificates":[{"issuer":{"provider":"p","environment":"e","auto_renew":null},"id":"a","hosts":[],"cert_file":"c","key_file":"k"}]})",
        "invalid type: null, expected a boolean", "certificates[0].issuer.auto_renew");
    expect_refused<Settings>(R"({"certificates":[{"issuer":{"provider":"p","environment":"e","x":1}}]})",
                             "unknown field `x`, expected one of `provider`, `environment`, `auto_renew`",
                             "certificates[0].issuer.x");
    // A JSON value holds one member per name, so the repeated key is gone by the time the struct
    // is read from it. What that route then finds is the absent `id`, which is the last argument.
    // In the next case nothing else is wrong, hence `kReads`.
    expect_refused<Settings>(R"({"certificates":[{"issuer":null,"issuer":null}]})", "duplicate field `issuer`",
                             "certificates[0]", "missing field `id`");
    expect_refused<Settings>(R"({"policy":{"tls12":true,"tls12":false}})", "duplicate field `tls12`", "policy", kReads);
}

// The reported length is the index of the first absent element that has no default, not the size
// of the input. For `[]` the issuer at index 0 is filled in and `id` at index 1 fails, giving 1.
// For `[null,"a"]` the covered hosts at index 2 are filled in and `hosts` fails at 3.
TEST(TlsSettingsJson, CertificateArrayFormLengths) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"[]", "invalid length 1, expected struct Certificate with 6 elements"},
        {"[null]", "invalid length 1, expected struct Certificate with 6 elements"},
        {R"([null,"a"])", "invalid length 3, expected struct Certificate with 6 elements"},
        {R"([null,"a",[],["h"],"c.pem"])", "invalid length 5, expected struct Certificate with 6 elements"},
    };
    for (const auto& c : cases) {
        auto read = json::parse<std::vector<Certificate>>(std::string("[") + c.text + "]");
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().message, c.message) << c.text;
        // The same text now goes through a JSON value, and the message must not depend on the
        // route.
        auto value =
            json::from_value<std::vector<Certificate>>(json::parse_value(std::string("[") + c.text + "]").value());
        ASSERT_FALSE(value) << c.text;
        EXPECT_EQ(value.error().message, c.message) << c.text;
    }
    // One element too many is a different fault from one too few: the text reader has all six
    // members and then finds more where the array should close.
    auto seven = json::parse<std::vector<Certificate>>(R"([[null,"a",[],["h"],"c.pem","k.key",1]])");
    ASSERT_FALSE(seven);
    EXPECT_EQ(seven.error().message, "trailing characters");
    // The index rule holds here too: `environment` at index 1 has no default.
    auto issuer = json::parse<Issuer>(R"(["p"])");
    ASSERT_FALSE(issuer);
    EXPECT_EQ(issuer.error().message, "invalid length 1, expected struct Issuer with 3 elements");
    auto policy = json::parse<ProtocolPolicy>(R"([true,true,[],1])");
    EXPECT_FALSE(policy);
}

TEST(TlsSettingsJson, PathTrackedTextInADocument) {
    // The document spans three lines so that the position can be told apart from the path. The
    // path counts from 0, so the third certificate is `[2]`. Line and column count from 1: in
    // `{"issuer":7}` the brace is column 1, the key fills 2 to 9, the colon is 10 and the 7 is 11.
    auto read = json::parse_tracked<Settings>(
        "{\"certificates\":[{\"id\":\"a\",\"hosts\":[],\"cert_file\":\"c\",\"key_file\":\"k\"},\n"
        "{\"id\":\"b\",\"hosts\":[],\"cert_file\":\"c\",\"key_file\":\"k\"},\n"
        "{\"issuer\":7}]}");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(),
              "certificates[2].issuer: invalid type: integer `7`, expected struct Issuer at line 3 column 11");
}

TEST(TlsSettingsJson, Writers) {
    // An unset default certificate is left out, while the empty `certificates` list and the whole
    // policy are written.
    EXPECT_EQ(json::to_compact(Settings{}),
              R"({"certificates":[],"policy":{"tls12":true,"tls13":true,"cipher_suites":[]}})");
    Settings settings;
    settings.default_certificate = "shop";
    Certificate managed = certificate("shop", {"shop.test"});
    managed.issuer = Issuer{"http01", "production", true};
    managed.covered_hosts = {"shop.test", "www.shop.test"};
    // The second certificate has neither issuer nor covered hosts, and its output shows both keys
    // dropped. Its empty `hosts` list must still appear, since reading requires that key.
    settings.certificates = {managed, certificate("bare")};
    settings.policy.cipher_suites = {"TLS13_AES_256_GCM_SHA384"};
    EXPECT_EQ(
        json::to_compact(settings),
        R"({"default_certificate":"shop","certificates":[)"
        R"({"issuer":{"provider":"http01","environment":"production","auto_renew":true},"id":"shop",)"
        R"("covered_hosts":["shop.test","www.shop.test"],"hosts":["shop.test"],"cert_file":"a.pem","key_file":"a.key"},)"
        R"({"id":"bare","hosts":[],"cert_file":"a.pem","key_file":"a.key"}],)"
        R"("policy":{"tls12":true,"tls13":true,"cipher_suites":["TLS13_AES_256_GCM_SHA384"]}})");
    // Values hold their members by name.
    EXPECT_EQ(json::to_compact(json::to_value(managed)),
              R"({"cert_file":"a.pem","covered_hosts":["shop.test","www.shop.test"],"hosts":["shop.test"],"id":"shop",)"
              R"("issuer":{"auto_renew":true,"environment":"production","provider":"http01"},"key_file":"a.key"})");
    // An empty optional converted by itself becomes null. Leaving the key out is done where the
    // certificate is written.
    EXPECT_EQ(json::to_compact(json::to_value(std::optional<Issuer>{})), "null");
    // Reading and writing drops what an absent key means as well.
    auto read = json::parse<Settings>(
        R"({"default_certificate":null,"certificates":[{"issuer":null,"id":"x","covered_hosts":[],"hosts":[],"cert_file":"c","key_file":"k"}]})");
    ASSERT_TRUE(read);
    EXPECT_EQ(
        json::to_compact(*read),
        R"({"certificates":[{"id":"x","hosts":[],"cert_file":"c","key_file":"k"}],"policy":{"tls12":true,"tls13":true,"cipher_suites":[]}})");
}

TEST(TlsSettingsJson, RoundTrips) {
    expect_round_trip(Settings{});
    Settings settings;
    // The values here are present but empty, which must not collapse into absent: an issuer with
    // empty strings, a covered host that is an empty string, a certificate with an empty id.
    settings.default_certificate = "";
    Certificate managed = certificate("m", {"*.shop.test"});
    managed.issuer = Issuer{"", "", false};
    managed.covered_hosts = {""};
    settings.certificates = {managed, certificate("")};
    // The order and the repeated `b` must survive, although `validate()` would reject such a list.
    settings.policy = ProtocolPolicy{true, false, {"b", "a", "b"}};
    expect_round_trip(settings);
    // The clone is checked both by its own round trip and by comparison with its source.
    expect_round_trip(settings.clone());
    EXPECT_EQ(settings.clone(), settings);
}

}  // namespace
