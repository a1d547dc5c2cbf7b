// The certificate inventory entry: what the record, the file's metadata and the renewal state
// each contribute, written with its keys in the order of the answer.

#include <gtest/gtest.h>

#include "admin/certificate_entry.h"
#include "json/read.h"
#include "json/write.h"

namespace {

// Starting state shared by the entry tests, with a different value for each source so that the
// answer shows where a field came from. Each test builds its own copy and may change it freely.
struct Inputs {
    config::Config document;
    tls::Certificate record;

    Inputs() {
        record.id = "site";
        record.cert_file = "site.crt";
        record.key_file = "site.key";
        record.hosts = {"site.test"};
        // Differs from the record's own hosts and from the file.test name in the metadata, so the
        // covered_hosts in the answer can be traced to one source.
        record.covered_hosts = {"configured.test"};
        record.issuer = tls::Issuer{"letsencrypt", "staging", false};
        vhost::Vhost bound;
        bound.id = "web";
        bound.certificate_id = "site";
        bound.frontend.hosts = {"site.test", "www.site.test"};
        vhost::Vhost other;
        other.id = "other";
        other.certificate_id = "elsewhere";
        // The vhost bound to another certificate comes first, so an entry that took the first
        // vhost, or all of them, instead of matching certificate_id would fail the comparison.
        document.vhosts = {other, bound};
        document.tls.default_certificate = "site";
    }
};

TEST(CertificateEntry, WithoutMetadataOrRenewal) {
    Inputs in;
    // Two null pointers stand for an unread file and no renewal state. The keys they would fill
    // are still written, as null, except that expiry_status becomes "unknown" and covered_hosts
    // falls back to the record's list. Comparing the full text also fixes the alphabetical key
    // order.
    EXPECT_EQ(json::to_compact(admin::certificate_entry(in.document, in.record, nullptr, nullptr)),
              R"({"assigned_vhosts":[{"hosts":["site.test","www.site.test"],"id":"web"}],"cert_file":"site.crt",)"
              R"("certificate_issuer":null,"covered_hosts":["configured.test"],"days_remaining":null,)"
              R"("default":true,"expiry_status":"unknown","hosts":["site.test"],"id":"site",)"
              R"("issuer":{"auto_renew":false,"environment":"staging","provider":"letsencrypt"},)"
              R"("key_file":"site.key","last_renewal_attempt":null,"last_renewal_error":null,"not_after":null,)"
              R"("not_after_unix":null,"not_before":null,"not_before_unix":null,"renewal":null,)"
              R"("renewal_status":null})");
}

TEST(CertificateEntry, MetadataAndRenewalState) {
    Inputs in;
    // Naming another default and dropping the issuer turns both fields the other way from the test
    // without metadata: default becomes false and issuer becomes null.
    in.document.tls.default_certificate = "another";
    in.record.issuer.reset();
    tls::CertificateMetadata metadata;
    // With metadata present, these names replace the record's configured.test in covered_hosts;
    // the two lists are not merged.
    metadata.dns_names = {"file.test"};
    metadata.not_before = "2026-01-01T00:00:00Z";
    metadata.not_after = "2026-04-01T00:00:00Z";
    metadata.certificate_issuer = "CN=Test";
    // The Unix times match the text dates: 1775001600 - 1767225600 is 7776000 seconds, or 90 days,
    // from 1 January to 1 April. The entry copies both forms, and days_remaining is likewise
    // passed on as given, so 12 need not agree with the dates.
    metadata.not_before_unix = 1767225600;
    metadata.not_after_unix = 1775001600;
    metadata.days_remaining = 12;
    metadata.expiry_status = "warning";
    const auto renewal = [](std::uint32_t failures, std::int64_t last_checked, std::string message,
                            std::string status) {
        db::CertificateRenewal out;
        out.failures = failures;
        out.last_checked = last_checked;
        out.message = std::move(message);
        out.status = std::move(status);
        return out;
    };
    // The attempt and error members are JSON fragments pasted into the expected text, which is why
    // a message carries its own quotes and null has none. The "never checked" case shows that the
    // two rules are independent: a check time of 0 hides the attempt, yet the failed status still
    // shows "waiting".
    const struct {
        const char* name;
        db::CertificateRenewal renewal;
        const char* attempt;
        const char* error;
    } cases[] = {
        // Only a failed renewal shows its message as the error; a check time of 0 is no attempt.
        {"failed", renewal(2, 50, "dns timeout", "failed"), "50", R"("dns timeout")"},
        {"complete", renewal(0, 60, "issued", "complete"), "60", "null"},
        {"never checked", renewal(0, 0, "waiting", "failed"), "null", R"("waiting")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const admin::CertificateEntry entry = admin::certificate_entry(in.document, in.record, &metadata, &c.renewal);
        const std::string text = json::to_compact(entry);
        // Searching for one unbroken run of keys checks their values and that nothing is written
        // between them. The whole text is printed on failure, since a failed search alone says
        // little.
        EXPECT_NE(text.find(R"("certificate_issuer":"CN=Test","covered_hosts":["file.test"],"days_remaining":12,)"
                            R"("default":false,"expiry_status":"warning",)"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(R"("issuer":null,)"), std::string::npos) << text;
        // The renewal state is expected in full inside the entry, in the same form as when it is
        // written alone. The closing brace in the pattern makes renewal_status the last key.
        EXPECT_NE(
            text.find(std::string(R"("last_renewal_attempt":)") + c.attempt + R"(,"last_renewal_error":)" + c.error +
                      R"(,"not_after":"2026-04-01T00:00:00Z","not_after_unix":1775001600,)"
                      R"("not_before":"2026-01-01T00:00:00Z","not_before_unix":1767225600,"renewal":)" +
                      json::to_compact(c.renewal) + R"(,"renewal_status":")" + c.renewal.status + R"("})"),
            std::string::npos)
            << text;
        // The entry reads back into the same record.
        const auto back = json::parse<admin::CertificateEntry>(text);
        // A fatal check, because the next line dereferences the result.
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, entry);
    }
}

TEST(CertificateRenewal, WrittenInKeyOrder) {
    db::CertificateRenewal state;
    state.failures = 1;
    state.last_checked = 10;
    state.message = "m";
    state.next_check = 20;
    state.not_after = 30;
    state.status = "running";
    // last_renewed is never set here, so it must appear as null in its alphabetical place between
    // last_checked and message.
    EXPECT_EQ(json::to_compact(state), R"({"failures":1,"last_checked":10,"last_renewed":null,"message":"m",)"
                                       R"("next_check":20,"not_after":30,"status":"running"})");
}

}  // namespace
