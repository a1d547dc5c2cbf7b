#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "tls/metadata.h"

using namespace tls_test;

namespace {

std::vector<std::uint8_t> v(std::initializer_list<int> bytes) {
    std::vector<std::uint8_t> out;
    for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

// A DER element with a short or long-form length.
std::vector<std::uint8_t> tlv(std::uint8_t tag, const std::vector<std::uint8_t>& value) {
    std::vector<std::uint8_t> out{tag};
    if (value.size() < 128) {
        out.push_back(static_cast<std::uint8_t>(value.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(value.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(value.size()));
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string pem_of(const std::vector<std::uint8_t>& der) {
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (std::size_t i = 0; i < der.size(); i += 3) {
        const std::uint32_t n =
            (der[i] << 16) | ((i + 1 < der.size() ? der[i + 1] : 0) << 8) | (i + 2 < der.size() ? der[i + 2] : 0);
        b64 += kAlphabet[(n >> 18) & 63];
        b64 += kAlphabet[(n >> 12) & 63];
        b64 += i + 1 < der.size() ? kAlphabet[(n >> 6) & 63] : '=';
        b64 += i + 2 < der.size() ? kAlphabet[n & 63] : '=';
    }
    return "-----BEGIN CERTIFICATE-----\n" + b64 + "\n-----END CERTIFICATE-----\n";
}

// A certificate skeleton: TBSCertificate with version, serial, signature, issuer, validity,
// subject, key and the given extensions, wrapped with an algorithm and a signature.
std::vector<std::uint8_t> skeleton(const std::vector<std::uint8_t>& issuer_content,
                                   const std::vector<std::uint8_t>& extensions) {
    const auto tbs =
        tlv(0x30, cat({tlv(0xA0, tlv(0x02, v({2}))), tlv(0x02, v({1})), tlv(0x30, {}), tlv(0x30, issuer_content),
                       tlv(0x30, cat({tlv(0x17, text("240101000000Z")), tlv(0x17, text("340101000000Z"))})),
                       tlv(0x30, {}), tlv(0x30, {}), extensions}));
    return tlv(0x30, cat({tbs, tlv(0x30, {}), tlv(0x03, v({0}))}));
}

std::vector<std::uint8_t> extension(const std::vector<std::uint8_t>& oid, const std::vector<std::uint8_t>& value,
                                    bool critical = false) {
    return tlv(0x30,
               cat({tlv(0x06, oid), critical ? tlv(0x01, v({0xFF})) : std::vector<std::uint8_t>{}, tlv(0x04, value)}));
}

std::vector<std::uint8_t> attribute(int x, std::uint8_t tag, const std::vector<std::uint8_t>& value) {
    return tlv(0x31, tlv(0x30, cat({tlv(0x06, v({0x55, 0x04, x})), tlv(tag, value)})));
}

TEST(DerTlv, Lengths) {
    struct Case {
        std::vector<std::uint8_t> data;
        std::string outcome;  // "tag/length" or the error
    };
    const std::vector<Case> cases{
        {v({}), "truncated DER object"},
        {v({0x30}), "truncated DER length"},
        {v({0x30, 0x80}), "unsupported DER length"},
        {v({0x30, 0x85, 0, 0, 0, 0, 1}), "unsupported DER length"},
        {v({0x30, 0x82, 0x01}), "truncated DER length"},
        {v({0x30, 0x81, 0x05, 1, 2, 3, 4, 5}), "48/5"},
        {v({0x30, 0x84, 0, 0, 0, 2, 1, 2}), "48/2"},
        {v({0x30, 0x03, 1, 2}), "truncated DER value"},
        {v({0x1F, 0x01, 0x00}), "31/1"},
        {v({0x04, 0x00}), "4/0"},
    };
    for (const auto& c : cases) {
        std::size_t position = 0;
        const auto element = tls::der_tlv(c.data, position);
        const std::string got = element ? std::to_string(element->tag) + "/" + std::to_string(element->value.size())
                                        : element.error().message();
        EXPECT_EQ(got, c.outcome);
        if (element) {
            EXPECT_EQ(position, c.data.size());
        }
    }
}

TEST(DnsNames, WalkAndErrors) {
    const std::vector<std::uint8_t> san_oid = v({0x55, 0x1D, 0x11});
    const auto names =
        tlv(0x30, cat({tlv(0x82, text("B.Shop.test.")), tlv(0x82, text("*.shop.test")), tlv(0x82, text("b.shop.test")),
                       tlv(0x82, text("a.shop.test")), tlv(0x82, text("bad_name")), tlv(0x87, v({127, 0, 0, 1})),
                       tlv(0x82, v({0xFF, 0x61}))}));
    struct Case {
        std::string name;
        std::string pem;
        std::string outcome;
    };
    auto with_extensions = [&](const std::vector<std::uint8_t>& list) {
        return pem_of(skeleton({}, tlv(0xA3, tlv(0x30, list))));
    };
    const auto good = skeleton(
        {}, tlv(0xA3, tlv(0x30, cat({extension(v({0x55, 0x1D, 0x0F}), v({3}), true), extension(san_oid, names)}))));
    auto trailing = good;
    trailing.push_back(0);
    const std::vector<Case> cases{
        {"names", pem_of(good), "*.shop.test a.shop.test b.shop.test"},
        {"no extensions", pem_of(skeleton({}, {})), ""},
        {"empty extensions", with_extensions({}), ""},
        {"other extension only", with_extensions(extension(v({0x55, 0x1D, 0x0F}), v({3}))), ""},
        {"trailing byte", pem_of(trailing), "invalid X.509 certificate DER"},
        {"key only", "-----BEGIN PRIVATE KEY-----\nAAEC\n-----END PRIVATE KEY-----\n", "certificate chain is empty"},
        {"not a certificate", pem_of(tlv(0x31, {})), "invalid X.509 certificate DER"},
        {"bad tbs", pem_of(tlv(0x30, tlv(0x31, {}))), "invalid X.509 TBSCertificate"},
        {"extensions not a sequence", pem_of(skeleton({}, tlv(0xA3, tlv(0x31, {})))), "invalid X.509 extensions"},
        {"extension not a sequence", with_extensions(tlv(0x31, {})), "invalid X.509 extension"},
        {"extension without OID", with_extensions(tlv(0x30, tlv(0x04, {}))), "invalid X.509 extension OID"},
        {"value not an octet string",
         with_extensions(tlv(0x30, cat({tlv(0x06, v({0x55, 0x1D, 0x0F})), tlv(0x03, {})}))),
         "invalid X.509 extension value"},
        {"bad SAN", with_extensions(extension(san_oid, tlv(0x31, {}))), "invalid SubjectAltName extension"},
        {"truncated skeleton", pem_of(tlv(0x30, tlv(0x30, tlv(0x02, v({1}))))), "truncated DER object"},
    };
    for (const auto& c : cases) {
        const auto result = tls::certificate_dns_names(bytes(c.pem));
        std::string got;
        if (result) {
            for (const auto& n : *result) got += (got.empty() ? "" : " ") + n;
        } else {
            got = result.error().message();
        }
        EXPECT_EQ(got, c.outcome) << c.name;
    }
}

TEST(IssuerName, Table) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> content;
        std::optional<std::string> text;
    };
    std::vector<std::uint8_t> many;
    for (int i = 0; i < 20; ++i) many = cat({many, attribute(3, 0x0C, text("n" + std::to_string(i)))});
    std::string expected_many;
    for (int i = 0; i < 16; ++i) expected_many += (i ? ", CN=n" : "CN=n") + std::to_string(i);
    const std::vector<Case> cases{
        {"order kept",
         cat({attribute(6, 0x13, text("DE")), attribute(10, 0x0C, text("Example Org")),
              attribute(3, 0x0C, text("Example CA 1"))}),
         "C=DE, O=Example Org, CN=Example CA 1"},
        {"cleaned", attribute(3, 0x0C, text("  Example\tCA\n")), "CN=Example CA"},
        {"256 characters", attribute(3, 0x0C, text(std::string(300, 'x'))), "CN=" + std::string(256, 'x')},
        {"unlisted only", attribute(5, 0x0C, text("serial")), std::nullopt},
        {"16 parts", many, expected_many},
        {"BMP", attribute(3, 0x1E, v({0x00, 0x45, 0x00, 0x78})), "CN=Ex"},
        {"BMP odd", attribute(3, 0x1E, v({0x00, 0x45, 0x00})), std::nullopt},
        {"unpaired surrogate", attribute(3, 0x1E, v({0xD8, 0x00})), std::nullopt},
        {"not UTF-8", attribute(3, 0x0C, v({0xFF})), std::nullopt},
        {"malformed", v({0x31, 0x05, 0x30}), std::nullopt},
        {"OU ST L",
         cat({attribute(11, 0x0C, text("Unit")), attribute(8, 0x16, text("Bavaria")),
              attribute(7, 0x14, text("Town"))}),
         "OU=Unit, ST=Bavaria, L=Town"},
    };
    for (const auto& c : cases) EXPECT_EQ(tls::certificate_issuer_name(c.content), c.text) << c.name;
}

TEST(X509Time, Table) {
    struct Case {
        std::uint8_t tag;
        std::string value;
        std::optional<std::string> text;
        std::int64_t unix_seconds = 0;
    };
    const std::vector<Case> cases{
        {0x17, "491231235959Z", "2049-12-31T23:59:59Z", 2524607999},
        {0x17, "500101000000Z", "1950-01-01T00:00:00Z", -631152000},
        {0x18, "20240229120000.5+0130", "2024-02-29T12:00:00+01:30", 1709202600},
        {0x18, "20230229000000Z", std::nullopt},
        {0x18, "20161231235960Z", "2016-12-31T23:59:60Z", 1483228799},
        {0x17, "2401011200Z", std::nullopt},
        {0x17, "240101120000", std::nullopt},
        {0x17, "240101120000Zx", std::nullopt},
        {0x18, "20240101120000.", std::nullopt},
        {0x18, "20240101120000.Z", "2024-01-01T12:00:00Z", 1704110400},
        {0x18, "20240101120000,25-0200", "2024-01-01T12:00:00-02:00", 1704117600},
        {0x18, "20240101120000+2400", std::nullopt},
        {0x18, "20240101120000+013", std::nullopt},
        {0x17, "241301000000Z", std::nullopt},
        {0x04, "240101000000Z", std::nullopt},
        {0x18, "40960101000000Z", "4096-01-01T00:00:00Z", 67090118400},
    };
    for (const auto& c : cases) {
        const auto parsed = tls::x509_time(c.tag, text(c.value));
        EXPECT_EQ(parsed ? std::optional(parsed->text) : std::nullopt, c.text) << c.value;
        if (parsed && c.text) {
            EXPECT_EQ(parsed->unix_seconds, c.unix_seconds) << c.value;
        }
    }
    EXPECT_EQ(tls::x509_days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(tls::x509_days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(tls::x509_days_in_month(1900, 2), 28u);
    EXPECT_EQ(tls::x509_days_in_month(2000, 2), 29u);
    EXPECT_FALSE(tls::x509_days_in_month(2000, 13));
    EXPECT_FALSE(tls::x509_decimal(text("1a")));
}

TEST(Expiry, Boundaries) {
    struct Case {
        std::int64_t remaining;
        std::int64_t days;
        std::string status;
    };
    for (const Case& c : {Case{2592000, 30, "warning"}, Case{2592001, 31, "ok"}, Case{0, 0, "warning"},
                          Case{-1, -1, "expired"}, Case{-86401, -2, "expired"}}) {
        const auto [days, status] = tls::expiry(1000000000 + c.remaining, 1000000000);
        EXPECT_EQ(days, c.days) << c.remaining;
        EXPECT_EQ(status, c.status) << c.remaining;
    }
    EXPECT_EQ(tls::expiry(std::nullopt, 0).second, "unknown");
    EXPECT_EQ(tls::expiry(std::numeric_limits<std::int64_t>::max(), 0).second, "ok");
    EXPECT_EQ(tls::expiry(std::numeric_limits<std::int64_t>::min(), 1).second, "expired");
}

TEST(CertificateMetadata, ReadsAGeneratedCertificate) {
    TempDir dir;
    Key key;
    Key ca;
    CertSpec spec = san({"b.test", "A.test"});
    spec.ips = {"10.0.0.1"};
    spec.not_before = "20240101000000Z";
    spec.not_after = "20240131000000Z";
    write_file(dir.path() / "c.pem", certificate(spec, key, &ca, "Example CA"), 0644);
    const auto metadata = tls::certificate_metadata(dir.path(), "c.pem", 1704067200 /* 2024-01-01 */);
    ASSERT_TRUE(metadata) << metadata.error().message();
    EXPECT_EQ(metadata->dns_names, (std::vector<std::string>{"a.test", "b.test"}));
    EXPECT_EQ(metadata->certificate_issuer, "CN=Example CA");
    EXPECT_EQ(metadata->not_before, "2024-01-01T00:00:00Z");
    EXPECT_EQ(metadata->not_after, "2024-01-31T00:00:00Z");
    EXPECT_EQ(metadata->not_after_unix, 1706659200);
    EXPECT_EQ(metadata->days_remaining, 30);
    EXPECT_EQ(metadata->expiry_status, "warning");

    for (const std::string& name :
         std::vector<std::string>{"../a.pem", "a/b.pem", "a..pem", "", std::string(97, 'a')}) {
        const auto refused = tls::certificate_metadata(dir.path(), name, 0);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "certificate filenames must be simple relative filenames, not paths");
    }
    write_file(dir.path() / "bad.pem", pem_of(skeleton(tlv(0x31, v({0x30})), {})), 0644);
    const auto malformed_issuer = tls::certificate_metadata(dir.path(), "bad.pem", 0);
    ASSERT_TRUE(malformed_issuer);
    EXPECT_FALSE(malformed_issuer->certificate_issuer);
}

}  // namespace
