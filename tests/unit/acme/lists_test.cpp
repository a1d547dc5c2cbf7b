// The ACME lists keep their tokens byte for byte (the panel, the renewal states, the audit rows
// and the metrics read them), and a job is written with the members the panel expects.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "acme/code.h"
#include "acme/job.h"
#include "json/read.h"
#include "json/write.h"

namespace {

// Checks one enumerator three ways: name() gives the token, the compact JSON is that token in
// double quotes, and parsing the same text gives the enumerator back. The quotes are added by hand
// with no escaping, so this works for tokens without quotes or backslashes.
template <class E>
void expect_round_trip(E value, std::string_view token) {
    // The callers loop over tables, so a failure would show the same source line for every row;
    // the trace adds the token that was being checked.
    SCOPED_TRACE(std::string(token));
    EXPECT_EQ(acme::name(value), token);
    EXPECT_EQ(json::to_compact(value), "\"" + std::string(token) + "\"");
    const auto read = json::parse<E>("\"" + std::string(token) + "\"");
    // A failed read must stop here, as the next line dereferences the result. ASSERT leaves only
    // this helper, so the caller's loop still goes on to its next row.
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, value);
}

TEST(AcmeLists, StatusesAndKindsRoundTripThroughTheirTokens) {
    const struct {
        acme::JobStatus status;
        std::string_view token;
    } statuses[] = {
        {acme::JobStatus::running, "running"},
        {acme::JobStatus::ready, "ready"},
        {acme::JobStatus::complete, "complete"},
        {acme::JobStatus::failed, "failed"},
    };
    for (const auto& c : statuses) expect_round_trip(c.status, c.token);
    const struct {
        acme::JobKind kind;
        std::string_view token;
    } kinds[] = {
        {acme::JobKind::issue, "issue"},
        {acme::JobKind::renewal, "renewal"},
        {acme::JobKind::renewal_dry_run, "renewal-dry-run"},
    };
    // "renewal-dry-run" is the row where token and identifier differ: hyphens in the JSON,
    // underscores in the C++ name.
    for (const auto& c : kinds) expect_round_trip(c.kind, c.token);
}

TEST(AcmeLists, CodesRoundTripThroughTheirTokens) {
    const struct {
        acme::Code code;
        std::string_view token;
    } cases[] = {
        {acme::Code::working, "acme.working"},
        {acme::Code::ready_to_import, "acme.ready_to_import"},
        {acme::Code::renewal_test_ok, "acme.renewal_test_ok"},
        {acme::Code::python_not_available, "acme.python_not_available"},
        {acme::Code::configuration_changed, "acme.configuration_changed"},
        {acme::Code::http01_listener_required, "acme.http01_listener_required"},
        {acme::Code::job_busy, "acme.job_busy"},
        {acme::Code::http01_no_wildcard, "acme.http01_no_wildcard"},
        {acme::Code::request_too_large, "acme.request_too_large"},
        {acme::Code::unavailable, "auth.unavailable"},
    };
    for (const auto& c : cases) expect_round_trip(c.code, c.token);

    // Every code is its identifier under "acme." (but the administration API's own one), once.
    std::set<std::string_view> tokens;
    // Walks the list's own token table instead of the rows above, so a code added without a row is
    // still checked for its prefix and for being unique.
    for (const std::string_view token : json::schema<acme::Code>.names) {
        // insert() reports false in second when the token is already in the set, which is how two
        // codes sharing one token are caught.
        EXPECT_TRUE(tokens.insert(token).second) << token;
        if (token != "auth.unavailable") {
            EXPECT_TRUE(token.starts_with("acme.")) << token;
        }
    }
}

TEST(AcmeLists, UnknownTokensAreRefused) {
    const struct {
        std::string_view text;
        std::string_view error;
    } statuses[] = {
        {R"("Running")", "unknown variant `Running`"},
        {R"("")", "unknown variant ``"},
        {R"(1)", "expected value"},
    };
    // Tokens match by exact case, an empty string counts as an unknown variant, and a number fails
    // earlier, as the wrong type of value. Only a fragment of the message has to match, so the
    // parser may add text around it.
    for (const auto& c : statuses) {
        const auto read = json::parse<acme::JobStatus>(c.text);
        // error() may be read only on a failed result, so a row that parses has to end the test
        // here.
        ASSERT_FALSE(read) << c.text;
        EXPECT_NE(read.error().text().find(c.error), std::string::npos) << c.text << ": " << read.error().text();
    }
    // The identifier is not the token.
    EXPECT_FALSE(json::parse<acme::JobKind>(R"("renewal_dry_run")"));
    // The prefix is part of the token: "acme.job_busy" is read, "job_busy" alone is not.
    EXPECT_FALSE(json::parse<acme::Code>(R"("job_busy")"));
    // A code of the adapter's own is no code of this list.
    EXPECT_FALSE(json::parse<acme::Code>(R"("acme.certbot_failed_check_private_log")"));
}

// Compares the whole text first, so a member that is added, renamed or written out of order fails.
// A job without a certificate still has the key, with null.
TEST(AcmeLists, JobIsWrittenWithSortedKeysAndTokens) {
    acme::Job job;
    job.id = "0123456789abcdef0123456789abcdef";
    job.certificate_id = "www";
    job.status = acme::JobStatus::failed;
    job.kind = acme::JobKind::renewal_dry_run;
    job.provider = "rfc2136";
    job.domains = {"www.site.test", "*.site.test"};
    job.environment = "staging";
    // message is free text, not a value of the code list: the code used here is one that parsing
    // as acme::Code refuses in the test above.
    job.message = "acme.certbot_failed_check_private_log";
    job.log_directory = "/d/acme/staging-www/logs";
    EXPECT_EQ(json::to_compact(job),
              R"({"certificate":null,"certificate_id":"www","domains":["www.site.test","*.site.test"],)"
              R"("environment":"staging","id":"0123456789abcdef0123456789abcdef","kind":"renewal-dry-run",)"
              R"("log_directory":"/d/acme/staging-www/logs","message":"acme.certbot_failed_check_private_log",)"
              R"("provider":"rfc2136","status":"failed"})");

    // The record to import: its keys sorted too, "covered_hosts" only when not empty.
    tls::Certificate record;
    record.id = "www";
    record.cert_file = "acme-a.pem";
    record.key_file = "acme-a.key";
    // The values are given as provider, environment and auto_renew, but the JSON below has
    // auto_renew first because the keys are sorted.
    record.issuer = tls::Issuer{"rfc2136", "staging", true};
    job.certificate = record;
    // Only the certificate part is searched for. The fragment runs on to the "certificate_id" key,
    // so it also proves that nothing follows key_file. An empty hosts list is written as [], while
    // the empty covered_hosts leaves no key between cert_file and hosts.
    const std::string bare = json::to_compact(job);
    EXPECT_NE(bare.find(R"("certificate":{"cert_file":"acme-a.pem","hosts":[],"id":"www",)"
                        R"("issuer":{"auto_renew":true,"environment":"staging","provider":"rfc2136"},)"
                        R"("key_file":"acme-a.key"},"certificate_id")"),
              std::string::npos)
        << bare;
    // The edits go through job.certificate, the value that gets written. covered_hosts now appears
    // in its sorted place, between cert_file and hosts.
    job.certificate->covered_hosts = {"www.site.test"};
    // A missing issuer is written as null and keeps its key, unlike an empty covered_hosts.
    job.certificate->issuer.reset();
    const std::string covered = json::to_compact(job);
    EXPECT_NE(covered.find(R"("certificate":{"cert_file":"acme-a.pem","covered_hosts":["www.site.test"],"hosts":[],)"
                           R"("id":"www","issuer":null,"key_file":"acme-a.key"})"),
              std::string::npos)
        << covered;
}

}  // namespace
