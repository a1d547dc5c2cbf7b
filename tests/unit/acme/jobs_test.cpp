// ACME jobs over a real application state, store and certificate directory, with a stand-in
// adapter (/bin/sh) that records its request and prints what the test set: the starts' checks in
// order, the job slot, issuance and renewal outcomes with their states, audit rows and saved
// rows, the deployment of a renewed pair, the renewal loop's passes and the HTTP-01 responder.

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "acme/challenge.h"
#include "acme/deploy.h"
#include "acme/loop.h"
#include "acme/manager.h"
#include "acme/renewal_outcome.h"
#include "admin/acme_refusals.h"
#include "admin/body.h"
#include "admin/certificates.h"
#include "admin/handlers.h"
#include "prometheus/render.h"
#include "server/extensions.h"
#include "support/admin_answer.h"
#include "support/app_fixture.h"
#include "tls/generate.h"

namespace app_test {
namespace {

namespace json_ = boost::json;

using test::Answer;
using test::read_file;

// Truncating means a second call replaces the whole file, so `reply()` can be called again for
// each case. The stream closes when the function returns, so the text has left the stream before
// the next statement starts a job. An empty `text` still creates the file, which is all that
// "hold" needs.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

// The stand-in adapter: saves its standard input, waits while "hold" exists, prints "reply"
// and exits with "status".
constexpr const char* kAdapter =
    "cat > \"$1/request.json\"; while [ -e \"$1/hold\" ]; do sleep 0.02; done; "
    "cat \"$1/reply\"; exit \"$(cat \"$1/status\")\"";

// The test and the shell adapter talk through files in `control`: "reply" and "status" go in,
// "request.json" comes out, and "hold" keeps the adapter waiting for as long as it exists. SetUp
// doesn't call `start()`; a test first stages pairs, builds its document or drops the certificate
// directory, and then starts the application with the result.
class AcmeJobs : public AppTest {
protected:
    void SetUp() override {
        certificate_dir = dir_ / "certs";
        control = dir_ / "adapter";
        fs::create_directories(*certificate_dir);
        fs::create_directories(control);
        // `create_directories` leaves the mode to the process's umask. Replacing it gives exactly
        // 0700 on any machine, so the outcome of a test doesn't depend on the environment it runs
        // in.
        fs::permissions(*certificate_dir, fs::perms::owner_all, fs::perm_options::replace);
        ASSERT_TRUE(tls::initialize_default(*certificate_dir));
        acme::ManagerOptions options;
        options.command = [control = control](const fs::path&) {
            acme::WorkerCommand command;
            command.command.program = "/bin/sh";
            // With `sh -c`, the first argument after the script becomes `$0` and the next one
            // `$1`. The extra "sh" fills `$0`, so that `control` arrives as the `$1` the script
            // uses; without it the script would look for its files under the root directory.
            command.command.arguments = {"-c", kAdapter, "sh", control.native()};
            // The script calls `cat` and `sleep` by bare name, so the adapter needs a PATH that
            // finds them.
            command.command.environment = {"PATH=/usr/bin:/bin"};
            return std::optional<acme::WorkerCommand>(std::move(command));
        };
        acme = std::make_shared<acme::Manager>(std::move(options));
        // A test that sets no reply gets a failing adapter, and its job ends as
        // "acme.worker_failed". Http01NeedsAPlainListener and the loop test count on this message,
        // so changing the default changes what they see.
        reply(R"({"error":"acme.worker_failed"})", 1);
    }

    // The script reads both files after its wait on "hold", so a reply may still be set while a
    // job is held. The two are independent: an error text needs a `status` other than 0 passed
    // along with it, as the default is a successful exit.
    void reply(const std::string& text, int status = 0) {
        write_file(control / "reply", text);
        write_file(control / "status", std::to_string(status));
    }

    // A staged pair in the certificate directory covering `names`.
    std::pair<std::string, std::string> stage(const std::string& stem, std::vector<std::string> names) {
        // Issuance and renewal tests stage the "new" pair themselves, since the shell adapter
        // creates no certificate and merely names files in its reply. The names returned are
        // relative to the certificate directory, the form that certificate records and adapter
        // replies use.
        EXPECT_TRUE(tls::generate(*certificate_dir, stem, std::move(names)));
        return {stem + ".pem", stem + ".key"};
    }

    // A profile record as the adapter writes it.
    void profile(const std::string& name, const std::string& record,
                 fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
        // The caller picks the directory name, and it has to match the one the renewal looks up:
        // "staging-www" for environment and id, with "-http01" added for that provider. A wrong
        // name shows up as "acme.renewal_profile_missing".
        const fs::path dir = *certificate_dir / "acme" / name;
        fs::create_directories(dir);
        write_file(dir / "profile.json", record);
        // The mode is set after the write, and replaced instead of added to, so bits left by the
        // umask can't decide the test. The default is 0600; RenewStartRefusals adds group read to
        // get the record refused.
        fs::permissions(dir / "profile.json", perms, fs::perm_options::replace);
    }

    // A document whose tls section holds an ACME record "www" for www.site.test.
    config::Config managed(const std::string& cert_file, const std::string& key_file, bool auto_renew = true,
                           const std::string& provider = "rfc2136") {
        // The issuer's environment is fixed to "staging", so profiles and adapter replies in the
        // tests must say "staging" too; DeploymentRefusals uses "production" to provoke the
        // mismatch. The record is the first certificate of the document, and tests reach it with
        // `front()`.
        auto document = base_document();
        tls::Certificate record;
        record.id = "www";
        record.cert_file = cert_file;
        record.key_file = key_file;
        record.hosts = {"www.site.test"};
        record.covered_hosts = {"www.site.test"};
        record.issuer = tls::Issuer{provider, "staging", auto_renew};
        document.tls.certificates.push_back(record);
        return document;
    }

    // Runs a handler directly, without a server in front. What a handler would otherwise find on
    // the request, the session and the body limit, is therefore put into the extensions here. The
    // call returns once the handler has answered; a job it started goes on as work on `io` and
    // advances when the test runs `io` again, usually through `finished()`.
    Answer call(admin::Handler handler, std::string body) {
        http::Request request;
        request.method = http::Method(http::MethodKind::post);
        request.target = "/api/acme";
        request.headers.append(http::Token::content_type, "application/json");
        request.body = http::Body::from_string(std::move(body));
        // The third value is the user name: it comes back as the actor of the audit rows, as in
        // "admin acme.renew www".
        request.extensions.insert(db::Session{"hash", "csrf", "admin", 0, 0});
        // The large body in IssueStartChecksInOrder is sized against this limit, so the two have
        // to be changed together.
        request.extensions.insert(admin::BodyLimit{16384});
        auto response = test::run(io, handler(app, request));
        EXPECT_TRUE(response);
        return Answer::of(*response);
    }

    // Waits for the job to show as ended; by then its slot must be free, or a client that saw it end
    // would be refused the next job as busy.
    std::optional<acme::Job> finished() {
        // The job advances on `io`, so waiting means running it. A missing job counts as not
        // ended: a start that recorded nothing fails here, when `io` has no work left or the bound
        // has passed, instead of passing unnoticed.
        EXPECT_TRUE(test::run_until(io, [&] {
            auto job = acme->view();
            return job && job->status != acme::JobStatus::running;
        })) << "the job did not end";
        EXPECT_TRUE(acme_slot_free()) << "the job showed as ended while it still held the job slot";
        return acme->view();
    }

    // The permit lives until the function returns and is then given back, so asking doesn't use up
    // the slot. IssueFailures depends on this, because `finished()` asks after each job and the
    // next start must still be accepted.
    bool acme_slot_free() {
        auto permit = acme->take_job_permit();
        return permit.has_value();
    }

    // Reads over a connection of its own, so it sees committed rows and nothing the store still
    // has open. Ordering by id gives the order in which the rows were written, which the tests
    // compare exactly.
    std::vector<std::string> audit_rows() {
        Raw raw(db_path());
        return raw.column("SELECT actor || ' ' || action || ' ' || detail FROM admin_audit ORDER BY id");
    }

    // The dash in the prefix matters: it leaves out the "acme" directory with the profiles as well
    // as the default pair, so an empty result means that no staged pair is left.
    std::vector<std::string> staged_files() {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(*certificate_dir)) {
            const std::string name = entry.path().filename();
            if (name.starts_with("acme-")) out.push_back(name);
        }
        // A directory iterator has no defined order. Sorted, a pair's ".key" comes before its
        // ".pem", which is why expected lists name the key first.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Lies beside the certificate directory, not inside it, so the adapter's files never show up
    // in `staged_files()`.
    fs::path control;
};

const std::string kIssueBody =
    R"({"certificate_id":"www","provider":"rfc2136","domains":["WWW.Site.Test."],"agree_tos":true,)"
    R"("email":"ops@site.test","key_secret":"c2VjcmV0LXNlY3JldC1zZWNyZXQ=","dns_server":"192.0.2.53","key_name":"k"})";

// Where a body has more than one fault, the answer shows which check comes first.
// `{"certificate_id":"a.b","domains":"x"}` has a bad id, no consent and a domain list of the wrong
// type, and is answered with "acme.invalid_id".
TEST_F(AcmeJobs, IssueStartChecksInOrder) {
    start();
    struct Case {
        std::string body;
        std::uint16_t status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"([])", 400, "acme.invalid_id"},
        {R"({"certificate_id":"a.b","domains":"x"})", 400, "acme.invalid_id"},
        {R"({"certificate_id":"www","environment":"Staging","agree_tos":true,"domains":["a.b"]})", 400,
         "acme.consent_required"},
        {R"({"certificate_id":"www","agree_tos":"true","domains":["a.b"]})", 400, "acme.consent_required"},
        {R"({"certificate_id":"www","environment":"production","agree_tos":true,"domains":["a.b"]})", 400,
         "acme.consent_required"},
        {R"({"certificate_id":"www","agree_tos":true,"provider":"HTTP01","domains":["a.b"]})", 400,
         "acme.invalid_provider"},
        {R"({"certificate_id":"www","agree_tos":true,"domains":"a.b"})", 400, "acme.invalid_domains"},
        {R"({"certificate_id":"www","agree_tos":true,"domains":[]})", 400, "acme.invalid_domains"},
        {R"({"certificate_id":"www","agree_tos":true,"domains":[1]})", 400, "acme.invalid_domain"},
        {R"({"certificate_id":"www","agree_tos":true,"domains":["::1"]})", 400, "acme.invalid_domain"},
        {R"({"certificate_id":"www","agree_tos":true,"provider":"http01","domains":["*.a.b"]})", 400,
         "acme.http01_no_wildcard"},
        {R"({"certificate_id":"www","agree_tos":true,"domains":["localhost"]})", 400, "acme.dns_names_only"},
        {R"({"certificate_id":"www","agree_tos":true,"domains":["192.0.2.1"]})", 400, "acme.dns_names_only"},
    };
    for (const auto& c : cases) {
        const Answer answer = call(&admin::acme_issue, c.body);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(answer.body, R"({"error":")" + c.error + R"("})") << c.body;
    }
    // A body the reader refuses is answered in plain text.
    const Answer broken = call(&admin::acme_issue, "{");
    EXPECT_EQ(broken.status, 400);
    EXPECT_TRUE(broken.body.starts_with("Failed to parse the request body as JSON")) << broken.body;
    // Numbers written back in another form make the request text longer than the body.
    std::string floats = R"({"certificate_id":"www","agree_tos":true,"domains":["a.site.test"],"x":[1.5)";
    while (floats.size() < 16300) floats += ",1.5";
    // The text starts with 75 characters, and 4057 rounds of four bring it to 16303; this closing
    // makes it 16305. That is below the 16384 that `call()` sets as the body limit, so the 413
    // comes from the rewritten request and not from the size of the body.
    floats += "]}";
    const Answer large = call(&admin::acme_issue, floats);
    EXPECT_EQ(large.status, 413);
    EXPECT_EQ(large.body, R"({"error":"acme.request_too_large"})");
    // None of the refused starts may leave a trace: no job to show, no slot held and no audit row.
    EXPECT_EQ(acme->view(), std::nullopt);
    EXPECT_TRUE(acme_slot_free());
    EXPECT_TRUE(audit_rows().empty());
}

TEST_F(AcmeJobs, IssueWithoutCertificateDirectory) {
    // Undoes what SetUp chose. This has to come before `start()`, which copies the value into the
    // validation policy; a reset afterwards would not reach the application.
    certificate_dir.reset();
    start();
    EXPECT_EQ(call(&admin::acme_issue, kIssueBody).body, R"({"error":"acme.no_certificate_directory"})");
    // No certificate "www" is configured here, yet the answer names the directory, so that check
    // comes before the lookup of the record.
    EXPECT_EQ(call(&admin::acme_renew, R"({"certificate_id":"www"})").body,
              R"({"error":"acme.no_certificate_directory"})");
}

TEST_F(AcmeJobs, IssueEndsReadyWithTheRecordToImport) {
    const auto [cert, key] = stage("acme-0123456789abcdef0123456789abcdef", {"www.site.test"});
    start();
    reply(R"({"provider":"rfc2136","certificate_id":"www","environment":"staging","domains":["www.site.test"],)"
          R"("cert_file":")" +
          cert + R"(","key_file":")" + key + R"(","staged":true})");
    // Written before the start, so the adapter is sure to wait. Without it the job could end
    // before the checks of the running state and of the second start, and the test would depend on
    // timing.
    write_file(control / "hold", "");
    const Answer answer = call(&admin::acme_issue, kIssueBody);
    ASSERT_EQ(answer.status, 202) << answer.body;
    const auto running = json_::parse(answer.body).at("job");
    EXPECT_EQ(running.at("status"), "running");
    EXPECT_EQ(running.at("message"), "acme.working");
    EXPECT_EQ(running.at("kind"), "issue");
    EXPECT_TRUE(running.at("certificate").is_null());
    EXPECT_EQ(running.at("domains"), json_::array{"www.site.test"});
    EXPECT_EQ(running.at("id").as_string().size(), 32u);
    EXPECT_TRUE(running.at("log_directory").as_string().ends_with("/certs/acme/staging-www/logs"));
    // Comparing the complete list of keys pins the set of members as well as their alphabetical
    // order, so a new member of the job document has to be added here.
    std::vector<std::string> keys;
    for (const auto& member : running.as_object()) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"certificate", "certificate_id", "domains", "environment", "id", "kind",
                                              "log_directory", "message", "provider", "status"}));
    // A second start while it runs.
    const Answer busy = call(&admin::acme_issue, kIssueBody);
    EXPECT_EQ(busy.status, 429);
    EXPECT_EQ(busy.retry_after, "60");
    EXPECT_EQ(busy.body, R"({"error":"acme.job_busy"})");
    // The refused second start must not replace or end the job that holds the slot.
    EXPECT_EQ(acme->view()->status, acme::JobStatus::running);
    // The adapter looks for this file every 0.02 seconds, so it goes on soon after the removal and
    // prints its reply.
    fs::remove(control / "hold");

    const auto job = finished();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->status, acme::JobStatus::ready);
    EXPECT_EQ(job->message, "acme.ready_to_import");
    ASSERT_TRUE(job->certificate);
    EXPECT_EQ(job->certificate->cert_file, cert);
    // The finished record has no `hosts`; the names the certificate is valid for stand in
    // `covered_hosts`. Environment and automatic renewal in the issuer weren't in the request
    // either: "staging" and true are what the job fills in.
    EXPECT_TRUE(job->certificate->hosts.empty());
    EXPECT_EQ(job->certificate->covered_hosts, std::vector<std::string>{"www.site.test"});
    EXPECT_EQ(job->certificate->issuer, (tls::Issuer{"rfc2136", "staging", true}));
    const std::string id = std::string(running.at("id").as_string());
    // Both rows carry the id from the first answer, which ties the start to its result.
    EXPECT_EQ(audit_rows(), (std::vector<std::string>{"admin acme.issue " + id, "admin acme.result " + id + " ready"}));
    // The adapter got the whole body, members sorted, credentials included; nothing else kept them.
    EXPECT_EQ(
        read_file(control / "request.json"),
        R"({"agree_tos":true,"certificate_id":"www","dns_server":"192.0.2.53","domains":["WWW.Site.Test."],)"
        R"("email":"ops@site.test","key_name":"k","key_secret":"c2VjcmV0LXNlY3JldC1zZWNyZXQ=","provider":"rfc2136"})");
    // A prefix of the secret is searched for, so a shortened copy would be found as well.
    const std::string status = admin::acme_status_document(*app);
    EXPECT_EQ(status.find("c2VjcmV0"), std::string::npos);
    for (const auto& row : audit_rows()) EXPECT_EQ(row.find("c2VjcmV0"), std::string::npos);
    // Issuing publishes nothing. The revision is still the 0 that `start()` compiled, and the new
    // pair waits to be imported.
    EXPECT_EQ(app->load()->revision, 0);
    const std::string metrics = prometheus::render(*app);
    EXPECT_NE(metrics.find(R"(zel_gate_acme_job_state{provider="rfc2136",state="ready"} 1)"), std::string::npos);
    // The job's series is labelled with provider and state; host names must not reach the metrics.
    EXPECT_EQ(metrics.find("www.site.test"), std::string::npos);
}

TEST_F(AcmeJobs, IssueFailures) {
    // Valid files for the wrong name: the first case gets past the form of the reply and fails at
    // the certificate itself.
    const auto [cert, key] = stage("acme-00000000000000000000000000000000", {"other.site.test"});
    start();
    struct Case {
        std::string reply;
        int status;
        std::string message;
    };
    // An error code passes through when it is a known one, such as "acme.profile_busy"; the
    // unknown "acme.Busy" becomes "acme.worker_failed". A success without file names, a file name
    // with a path in it and empty output all count as an invalid response, the last one even
    // though the adapter exits with 1.
    const std::vector<Case> cases = {
        // The staged pair does not cover the name: both files go.
        {R"({"provider":"rfc2136","certificate_id":"www","environment":"staging","domains":["www.site.test"],)"
         R"("cert_file":")" +
             cert + R"(","key_file":")" + key + R"(","staged":true})",
         0, "acme.certificate_validation_failed"},
        {R"({"provider":"rfc2136","certificate_id":"www","environment":"staging","domains":["www.site.test"]})", 0,
         "acme.invalid_worker_response"},
        {R"({"provider":"rfc2136","certificate_id":"www","environment":"staging","domains":["www.site.test"],)"
         R"("cert_file":"../x.pem","key_file":"acme-x.key"})",
         0, "acme.invalid_worker_response"},
        {R"({"error":"acme.profile_busy"})", 1, "acme.profile_busy"},
        {R"({"error":"acme.http01_no_wildcard"})", 1, "acme.http01_no_wildcard"},
        {R"({"error":"acme.Busy"})", 1, "acme.worker_failed"},
        {"", 1, "acme.invalid_worker_response"},
    };
    for (const auto& c : cases) {
        reply(c.reply, c.status);
        // The 202 in each round also shows that the failed job before it gave its slot back.
        ASSERT_EQ(call(&admin::acme_issue, kIssueBody).status, 202);
        const auto job = finished();
        ASSERT_TRUE(job);
        EXPECT_EQ(job->status, acme::JobStatus::failed) << c.reply;
        EXPECT_EQ(job->message, c.message) << c.reply;
        EXPECT_EQ(job->certificate, std::nullopt);
    }
    // The first case named the staged pair, and its failure removed both files. The cases after it
    // name no files that exist.
    EXPECT_TRUE(staged_files().empty());
    EXPECT_TRUE(audit_rows().back().ends_with(" failed"));
}

TEST_F(AcmeJobs, RenewStartRefusals) {
    const auto [cert, key] = stage("acme-" + std::string(32, 'a'), {"www.site.test"});
    auto document = managed(cert, key);
    tls::Certificate plain;
    plain.id = "plain";
    plain.cert_file = "default.pem";
    plain.key_file = "default.key";
    document.tls.certificates.push_back(plain);
    // With automatic renewal off, the same id gives two answers below: the automatic start stops
    // at "renewal_disabled", while the manual one passes that check and stops at the missing
    // profile.
    document.tls.certificates.front().issuer->auto_renew = false;
    start(document);
    struct Case {
        std::string id;
        bool automatic;
        acme::Code code;
        std::uint16_t status;  // as the administration API answers it
    };
    // The id is taken as it stands: " www" with its leading space is not found, instead of being
    // trimmed to "www".
    const std::vector<Case> cases = {
        {" www", false, acme::Code::certificate_not_found, 404},
        {"plain", false, acme::Code::not_managed, 409},
        {"www", true, acme::Code::renewal_disabled, 409},
        {"www", false, acme::Code::renewal_profile_missing, 409},  // no profile record
    };
    for (const auto& c : cases) {
        auto started = test::run(io, acme->renew(app, c.id, false, c.automatic, "admin"));
        // Two layers are checked: the outer optional says that the coroutine completed, the inner
        // result that the start was refused. Testing the inner one alone would read an empty
        // optional when the coroutine hangs.
        ASSERT_TRUE(started && !*started) << c.id;
        EXPECT_EQ((*started).error().code, c.code) << c.id;
        EXPECT_EQ(admin::refusal_status((*started).error().code), c.status) << c.id;
    }
    // A record open to others is refused like a missing one.
    profile("staging-www",
            R"({"certificate_id":"www","provider":"rfc2136","environment":"staging","domains":["www.site.test"]})",
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(call(&admin::acme_renew, R"({"certificate_id":"www"})").body,
              R"({"error":"acme.renewal_profile_missing"})");
    // An unknown member is refused with 422 before the state of the certificate matters.
    EXPECT_EQ(call(&admin::acme_renew, R"({"certificate_id":"www","extra":1})").status, 422);
    EXPECT_EQ(acme->view(), std::nullopt);
    EXPECT_TRUE(acme_slot_free());
    EXPECT_TRUE(audit_rows().empty());
    // A start refused by `renew` itself leaves the renewal states alone, even the automatic one in
    // the table. Counting a refusal as a failure is up to `renewal_pass`, as the loop test shows.
    EXPECT_TRUE(acme->renewal_view().empty());
}

// The certificate authority fetches HTTP-01 challenges over plain HTTP only.
TEST_F(AcmeJobs, Http01NeedsAPlainListener) {
    const auto [cert, key] = stage("acme-" + std::string(32, 'a'), {"www.site.test"});
    auto document = managed(cert, key, true, "http01");
    // `base_document()` sets up its listeners from the proxy address alone, so turning TLS on for
    // this endpoint leaves no plain listener.
    document.listeners.endpoints.front().binding.tls = true;
    start(document);
    profile("staging-www-http01",
            R"({"certificate_id":"www","provider":"http01","environment":"staging","domains":["www.site.test"]})");
    const std::string http01 =
        R"({"certificate_id":"www","provider":"http01","agree_tos":true,"domains":["www.site.test"]})";
    EXPECT_EQ(call(&admin::acme_issue, http01).body, R"({"error":"acme.http01_listener_required"})");
    EXPECT_EQ(call(&admin::acme_renew, R"({"certificate_id":"www"})").body,
              R"({"error":"acme.http01_listener_required"})");
    EXPECT_EQ(acme->view(), std::nullopt);
    EXPECT_TRUE(acme_slot_free());
    // Another provider needs no listener of its own.
    EXPECT_EQ(call(&admin::acme_issue, kIssueBody).status, 202);
    // The start was accepted, so the job ran and met the failing reply that SetUp left in place.
    // This message proves that the adapter was reached.
    EXPECT_EQ(finished()->message, "acme.worker_failed");
}

TEST_F(AcmeJobs, RenewalDeploysTheRenewedPairAndRemovesTheOldOne) {
    const auto [old_cert, old_key] = stage("acme-" + std::string(32, 'a'), {"www.site.test"});
    const auto [new_cert, new_key] = stage("acme-" + std::string(48, 'b'), {"www.site.test"});
    // Automatic renewal is off from the beginning, so the test also shows that a manual renewal
    // works without it and doesn't switch it on.
    start(managed(old_cert, old_key, false));
    profile("staging-www",
            R"({"certificate_id":"www","provider":"rfc2136","environment":"staging","domains":["www.site.test"]})");
    reply(R"({"provider":"rfc2136","certificate_id":"www","environment":"staging","domains":["www.site.test"],)"
          R"("changed":true,"staged":true,"dry_run":false,"not_before_unix":1,"not_after_unix":4102444800,)"
          R"("cert_file":")" +
          new_cert + R"(","key_file":")" + new_key + R"("})");
    const Answer answer = call(&admin::acme_renew, R"({"certificate_id":"www"})");
    ASSERT_EQ(answer.status, 202) << answer.body;
    EXPECT_EQ(json_::parse(answer.body).at("job").at("message"), "acme.renewing");
    const auto job = finished();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->message, "acme.renewed");
    EXPECT_EQ(job->kind, acme::JobKind::renewal);
    // The adapter is told the files now in use, taken from the published record, since the request
    // body named only the certificate. Members are in alphabetical order, so the text can be
    // compared whole.
    EXPECT_EQ(read_file(control / "request.json"), R"({"action":"renew","cert_file":")" + old_cert +
                                                       R"(","certificate_id":"www","dry_run":false,)"
                                                       R"("environment":"staging","key_file":")" +
                                                       old_key + R"(","provider":"rfc2136"})");
    const auto published = app->load();
    EXPECT_EQ(published->revision, 1);
    const auto& record = published->config->tls.certificates.front();
    EXPECT_EQ(record.cert_file, new_cert);
    EXPECT_EQ(record.hosts, std::vector<std::string>{"www.site.test"});
    EXPECT_EQ(record.issuer, (tls::Issuer{"rfc2136", "staging", false}));  // a manual renewal keeps auto_renew off
    // The new pair is in use and the old one is gone.
    EXPECT_EQ(staged_files(), (std::vector<std::string>{new_key, new_cert}));
    // The new configuration is published under the system's own actor, between the start and the
    // result, which both belong to the administrator who asked.
    EXPECT_EQ(audit_rows(),
              (std::vector<std::string>{"admin acme.renew www", "system:certificate-renewal config.apply revision=1",
                                        "admin acme.renew_result www acme.renewed"}));
    const auto state = acme->renewal_view().at("www");
    EXPECT_EQ(state.not_after, 4102444800);
    EXPECT_EQ(state.last_renewed, state.last_checked);
    // The next check is due 43200 seconds after this one plus a spread of less than 1800, hence
    // the upper end of 45000. The spread differs from run to run, so a range is tested here;
    // RenewalOutcome checks the exact sum.
    EXPECT_GE(state.next_check, state.last_checked + 43200);
    EXPECT_LT(state.next_check, state.last_checked + 45000);
    Raw raw(db_path());
    // The row is there by the time the job shows as ended, so a restart right after it would find
    // the state saved.
    EXPECT_EQ(raw.column("SELECT certificate_id || ' ' || failures || ' ' || status || ' ' || message || ' ' || "
                         "not_after FROM certificate_renewals"),
              std::vector<std::string>{"www 0 complete acme.renewed 4102444800"});
}

TEST_F(AcmeJobs, DeploymentRefusals) {
    const auto [old_cert, old_key] = stage("acme-" + std::string(32, 'a'), {"www.site.test"});
    const auto [new_cert, new_key] = stage("acme-" + std::string(48, 'b'), {"www.site.test"});
    const auto [other_cert, other_key] = stage("acme-" + std::string(48, 'c'), {"other.site.test"});
    start(managed(old_cert, old_key));
    // A copy of the record as the renewal found it. The deployment compares it with what is
    // published when the adapter is done, so the cases below can change either side to act out an
    // edit made in between.
    const tls::Certificate started = app->load()->config->tls.certificates.front();
    auto reply_for = [&](const std::string& cert, const std::string& key, const std::string& environment) {
        return json_::parse(R"({"provider":"rfc2136","certificate_id":"www","environment":")" + environment +
                            R"(","domains":["www.site.test"],"changed":true,"cert_file":")" + cert +
                            R"(","key_file":")" + key + R"("})");
    };
    auto deploy = [&](json_::value value, bool automatic, tls::Certificate record) {
        auto out = test::run(io, acme::deploy_renewal(app, std::move(record), std::move(value), automatic));
        return out && *out ? std::string("ok") : out ? acme::code_text((*out).error()) : std::string("<none>");
    };
    EXPECT_EQ(deploy(reply_for(new_cert, new_key, "production"), false, started), "acme.renewal_profile_mismatch");
    EXPECT_EQ(deploy(json_::parse(R"({"changed":true})"), false, started), "acme.invalid_worker_response");
    EXPECT_EQ(deploy(reply_for(other_cert, other_key, "staging"), false, started),
              "acme.certificate_validation_failed");
    // The record was pointed at other files meanwhile.
    tls::Certificate moved = started;
    // Changing the copy instead of the published record has the same effect: the two no longer
    // name the same files.
    moved.cert_file = "acme-" + std::string(32, 'f') + ".pem";
    EXPECT_EQ(deploy(reply_for(new_cert, new_key, "staging"), false, moved), "acme.configuration_changed");
    // auto_renew switched off during an automatic renewal.
    auto document = app->load()->config->clone();
    document.tls.certificates.front().issuer->auto_renew = false;
    ASSERT_TRUE(update(0, document));
    // The record passed in still says `auto_renew`, but the published one no longer does. The flag
    // `true` marks the renewal as automatic, which makes the difference count.
    EXPECT_EQ(deploy(reply_for(new_cert, new_key, "staging"), true, started), "acme.configuration_changed");
    // The one revision comes from the `update()` above; none of the refused deployments published
    // anything.
    EXPECT_EQ(app->load()->revision, 1);
    // Three pairs were staged, which makes six files. A refused deployment removes neither the old
    // pair nor the new one.
    EXPECT_EQ(staged_files().size(), 6u);  // nothing removed
}

// A host whose updates are always refused (by default as a revision conflict).
class ConflictingHost final : public acme::Host {
public:
    // Passes everything on to the real application except the listener check and publishing, so a
    // deployment gets through its own checks with real data and meets the refusal at the very last
    // step.
    explicit ConflictingHost(std::shared_ptr<runtime::App> app) : app_(std::move(app)) {}
    std::shared_ptr<const config::Snapshot> published() const override { return app_->published(); }
    const std::optional<std::filesystem::path>& certificate_directory() const override {
        return app_->certificate_directory();
    }
    const db::Store& acme_store() const override { return app_->acme_store(); }
    bool plain_http_listener() const override { return true; }
    base::BlockingPool& blocking_pool() const override { return app_->blocking_pool(); }
    base::CancellationToken shutdown_token() const override { return app_->shutdown_token(); }
    const base::TaskTracker& task_tracker() const override { return app_->task_tracker(); }
    const std::shared_ptr<acme::Manager>& acme_manager() const override { return app_->acme_manager(); }
    asio::awaitable<std::expected<config::Config, config::UpdateError>> publish_as(std::string, std::uint64_t,
                                                                                   config::Config) override {
        // Nothing is published, so another attempt finds the same configuration and is refused in
        // the same way; the counter shows how often the deployment tried.
        ++attempts;
        co_return std::unexpected(config::UpdateError{refusal, "refused"});
    }
    // Open to the test, which switches the kind of refusal and resets the counter between rounds
    // on the same host.
    config::UpdateErrorKind refusal = config::UpdateErrorKind::conflict;
    int attempts = 0;

private:
    std::shared_ptr<runtime::App> app_;
};

TEST_F(AcmeJobs, RefusedUpdatesStopTheDeployment) {
    const auto [old_cert, old_key] = stage("acme-" + std::string(32, 'a'), {"www.site.test"});
    const auto [new_cert, new_key] = stage("acme-" + std::string(48, 'b'), {"www.site.test"});
    start(managed(old_cert, old_key));
    auto host = std::make_shared<ConflictingHost>(app);
    auto value = json_::parse(R"({"provider":"rfc2136","certificate_id":"www","environment":"staging",)"
                              R"("domains":["www.site.test"],"cert_file":")" +
                              new_cert + R"(","key_file":")" + new_key + R"("})");
    auto out = test::run(io, acme::deploy_renewal(host, app->load()->config->tls.certificates.front(), value, true));
    ASSERT_TRUE(out && !*out);
    EXPECT_EQ((*out).error(), acme::Code::configuration_changed);
    // A conflict may come from an unrelated edit, so the deployment tries again, three times in
    // all. After that it reports the configuration as changed.
    EXPECT_EQ(host->attempts, 3);

    // Any other refusal of the update ends the deployment at once.
    for (const auto kind : {config::UpdateErrorKind::busy, config::UpdateErrorKind::invalid,
                            config::UpdateErrorKind::failed, config::UpdateErrorKind::shutting_down}) {
        host->refusal = kind;
        host->attempts = 0;
        out = test::run(io, acme::deploy_renewal(host, app->load()->config->tls.certificates.front(), value, true));
        ASSERT_TRUE(out && !*out);
        // The code differs from the one for conflicts, and the single attempt shows that these
        // kinds aren't retried.
        EXPECT_EQ((*out).error(), acme::Code::deployment_failed) << config::name(kind);
        EXPECT_EQ(host->attempts, 1) << config::name(kind);
    }
}

TEST(RenewalOutcome, BackOffScheduleAndExpiry) {
    const std::int64_t now = 1'000'000;
    acme::Job job;
    db::CertificateRenewal state;
    acme::RenewalResult failed;
    failed.error = "acme.provider_timeout";
    // The wait grows by an hour with each failure and stops growing at six: the sixth failure and
    // the seventh both give 1,000,000 + 21,600 = 1,021,600.
    const std::int64_t hours[] = {1, 2, 3, 4, 5, 6, 6};
    for (std::int64_t h : hours) {
        acme::record_outcome(state, job, failed, false, now, 0);
        EXPECT_EQ(state.next_check, now + 3600 * h);
    }
    EXPECT_EQ(state.failures, 7u);
    EXPECT_EQ(job.status, acme::JobStatus::failed);
    EXPECT_EQ(state.message, "acme.provider_timeout");
    // A failing dry run counts but keeps the schedule.
    acme::record_outcome(state, job, failed, true, now + 10, 0);
    EXPECT_EQ(state.next_check, now + 6 * 3600);
    EXPECT_EQ(state.failures, 8u);
    EXPECT_EQ(state.last_checked, now + 10);
    db::CertificateRenewal saturated;
    // One more failure would wrap an unsigned 32-bit counter to 0 and start the back-off over, so
    // the count has to stay at its maximum.
    saturated.failures = std::numeric_limits<std::uint32_t>::max();
    acme::record_outcome(saturated, job, failed, false, now, 0);
    EXPECT_EQ(saturated.failures, std::numeric_limits<std::uint32_t>::max());

    struct Case {
        const char* reply;
        bool dry_run;
        bool deployed;
        const char* message;
        std::optional<std::int64_t> not_after;
    };
    // `not_after` is taken over when the reply holds a whole number that fits. 2.5 is no integer,
    // and 18446744073709551615 is beyond a signed 64-bit value, so both keep the earlier 7. A
    // reply without "changed" counts as not due.
    const Case cases[] = {
        {R"({"changed":false,"not_after_unix":2000000})", false, false, "acme.not_due", 2000000},
        {R"({"changed":true,"not_after_unix":2000000})", true, false, "acme.renewal_test_ok", 2000000},
        {R"({"changed":true,"not_after_unix":3000000})", false, true, "acme.renewed", 3000000},
        {R"({"not_after_unix":2.5})", false, false, "acme.not_due", 7},
        {R"({"not_after_unix":18446744073709551615})", false, false, "acme.not_due", 7},
    };
    for (const auto& c : cases) {
        db::CertificateRenewal s;
        // Values other than the defaults, so that a field that was kept can be told from one that
        // was reset.
        s.failures = 5;
        s.next_check = 42;
        s.not_after = 7;
        acme::RenewalResult result;
        result.reply = json_::parse(c.reply);
        result.deployed = c.deployed;
        acme::record_outcome(s, job, result, c.dry_run, now, 65535);
        EXPECT_EQ(job.status, acme::JobStatus::complete);
        EXPECT_EQ(job.message, c.message) << c.reply;
        EXPECT_EQ(s.message, c.message);
        EXPECT_EQ(s.not_after, c.not_after) << c.reply;
        EXPECT_EQ(s.failures, c.dry_run ? 5u : 0u);
        // 65535 % 1800 is 735, so a real run is next due at 1,000,000 + 43,200 + 735 = 1,043,935.
        // A dry run leaves both the 42 and the five failures as they were, though it does take
        // over `not_after`.
        EXPECT_EQ(s.next_check, c.dry_run ? 42 : now + 43200 + 65535 % 1800);
        EXPECT_EQ(s.last_renewed, c.deployed ? std::optional<std::int64_t>(now) : std::nullopt);
    }
}

TEST_F(AcmeJobs, RestoreAndPersist) {
    start();
    acme::Renewals many;
    // The padding gives "c00" to "c69", so the map's text order is also the numeric order, and
    // which entries are cut off can be foretold.
    for (int i = 0; i < 70; ++i)
        many[(i < 10 ? "c0" : "c") + std::to_string(i)].failures = static_cast<std::uint32_t>(i);
    many["bad.id"] = {};
    many[""] = {};
    many["-"] = {};  // sorts first
    acme->restore_renewals(many);
    auto kept = acme->renewal_view();
    // The two ids that are not valid are dropped, and the first 64 of the rest stay: "-" and the
    // 63 from "c00" to "c62". "c63" is the first one over the limit.
    ASSERT_EQ(kept.size(), 64u);
    EXPECT_TRUE(kept.contains("-"));
    EXPECT_FALSE(kept.contains("bad.id"));
    EXPECT_TRUE(kept.contains("c62"));
    EXPECT_FALSE(kept.contains("c63"));
    test::run(io, acme->persist(app->store));
    Raw raw(db_path());
    EXPECT_EQ(raw.column("SELECT COUNT(*) FROM certificate_renewals"), std::vector<std::string>{"64"});
    // An unset time is stored as SQL NULL, not as 0. No state has a renewal time here, so any row
    // will do and the query needs no order.
    EXPECT_EQ(raw.column("SELECT COALESCE(last_renewed, 'NULL') FROM certificate_renewals LIMIT 1"),
              std::vector<std::string>{"NULL"});
    // 65 states: nothing written, the rows and the map stay.
    acme->update_renewals([](acme::Renewals& renewals) { renewals["zz"] = {}; });
    test::run(io, acme->persist(app->store));
    EXPECT_EQ(raw.column("SELECT COUNT(*) FROM certificate_renewals"), std::vector<std::string>{"64"});
    EXPECT_EQ(acme->renewal_view().size(), 65u);
    // Restore replaces.
    acme->restore_renewals({{"only", {}}});
    EXPECT_EQ(acme->renewal_view().size(), 1u);
    // A store that fails in the middle of the rewrite: rolled back, the map as it was.
    test::run(io, acme->persist(app->store));
    // A save replaces the table's contents, so the failing insert comes after the old rows have
    // been cleared. "only" is still found below because the whole rewrite was rolled back. The
    // trigger refuses nothing but "late".
    ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON certificate_renewals WHEN NEW.certificate_id = 'late' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              "");
    acme->update_renewals([](acme::Renewals& renewals) { renewals["late"].failures = 2; });
    test::run(io, acme->persist(app->store));
    EXPECT_EQ(raw.column("SELECT certificate_id FROM certificate_renewals"), std::vector<std::string>{"only"});
    // The failed save keeps "late" in memory, where a later save can pick it up.
    EXPECT_EQ(acme->renewal_view().size(), 2u);
}

TEST_F(AcmeJobs, LoopPassStartsOneDueRenewalAndRecordsRefusals) {
    const auto [cert, key] = stage("acme-" + std::string(32, 'a'), {"www.site.test"});
    const auto [api_cert, api_key] = stage("acme-" + std::string(32, 'b'), {"api.site.test"});
    auto document = managed(cert, key);
    // Copied from "www", so it has the same issuer and automatic renewal; id, names and files are
    // its own.
    tls::Certificate second = document.tls.certificates.front();
    second.id = "api";
    second.hosts = {"api.site.test"};
    second.covered_hosts = {"api.site.test"};
    second.cert_file = api_cert;
    second.key_file = api_key;
    document.tls.certificates.push_back(second);
    start(document);
    const std::int64_t now = 5'000'000;
    acme::Renewals states;
    states["gone"] = {};
    // Exactly 86400 seconds ahead is the farthest time that is still respected. Further down, one
    // second more makes the same certificate due at once.
    states["www"].next_check = now + 86400;  // not due
    states["www"].last_renewed = 3;
    states["api"].next_check = now;           // due
    states["api"].last_renewed = 4;
    states["api"].not_after = 9;
    states["api"].failures = 2;
    acme->restore_renewals(states);
    test::run(io, acme::renewal_pass(app, now));
    auto after = acme->renewal_view();
    // No certificate has this id any more, so the pass drops its state, and the table read below
    // has lost it too.
    EXPECT_FALSE(after.contains("gone"));
    ASSERT_TRUE(after.contains("api"));
    // No profile: refused, counted as a failure, due in an hour; earlier observations are kept.
    const auto& refused = after.at("api");
    EXPECT_EQ(refused.failures, 3u);
    EXPECT_EQ(refused.status, "failed");
    EXPECT_EQ(refused.message, "acme.renewal_profile_missing");
    // A refused start is tried again after a fixed hour. `record_outcome` would put a third
    // failure three hours off, at now + 10800.
    EXPECT_EQ(refused.next_check, now + 3600);
    EXPECT_EQ(refused.last_checked, now);
    EXPECT_EQ(refused.last_renewed, 4);
    EXPECT_EQ(refused.not_after, 9);
    EXPECT_EQ(after.at("www").last_renewed, 3);
    EXPECT_EQ(acme->view(), std::nullopt);
    Raw raw(db_path());
    EXPECT_EQ(raw.column("SELECT certificate_id FROM certificate_renewals ORDER BY certificate_id"),
              (std::vector<std::string>{"api", "www"}));

    // Due beyond the horizon: started, and the pass ends there.
    profile("staging-www",
            R"({"certificate_id":"www","provider":"rfc2136","environment":"staging","domains":["www.site.test"]})");
    profile("staging-api",
            R"({"certificate_id":"api","provider":"rfc2136","environment":"staging","domains":["api.site.test"]})");
    // Both certificates are due now and both have a profile, so the single running job afterwards
    // shows that a pass starts no more than one.
    acme->update_renewals([&](acme::Renewals& renewals) {
        renewals["www"].next_check = now + 86401;
        renewals["api"].next_check = now;
    });
    fs::create_directories(control);
    // Keeps the job running while the next pass meets it.
    write_file(control / "hold", "");
    test::run(io, acme::renewal_pass(app, now));
    auto running = acme->view();
    ASSERT_TRUE(running);
    EXPECT_EQ(running->certificate_id, "www");
    // A pass that meets the running job records nothing.
    const auto before = acme->renewal_view();
    test::run(io, acme::renewal_pass(app, now));
    // A busy slot isn't a failure of the certificate: neither its counter nor its schedule moves,
    // and it is still due at the next pass.
    EXPECT_EQ(acme->renewal_view(), before);
    fs::remove(control / "hold");
    EXPECT_EQ(finished()->message, "acme.worker_failed");
    // The refused start of "api" wrote no audit row, so the first row belongs to "www", under the
    // loop's own actor.
    EXPECT_EQ(audit_rows().front(), "system:certificate-renewal acme.renew www");
}

TEST_F(AcmeJobs, LoopEndsAtShutdownDuringItsWait) {
    start();
    bool ended = false;
    acme::LoopTiming timing;
    // An hour is far longer than the test runs, so the loop is sure to be in its first wait when
    // the shutdown comes.
    timing.first_delay = std::chrono::hours(1);
    asio::co_spawn(io, acme::renewal_loop(app, app->shutdown, timing), [&](std::exception_ptr) { ended = true; });
    // An `io_context` that ran out of work stays stopped until it is restarted. Without this call
    // `run_for` could return at once, and the check that the loop is still waiting would prove
    // nothing.
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ended);
    app->shutdown.cancel();
    EXPECT_TRUE(test::run_until(io, [&] { return ended; }));
    // Between passes too, with nothing configured to renew.
    ended = false;
    // The application's own token is cancelled by now and would end the loop straight away, so the
    // second half uses a fresh one. Without delay and jitter the first pass runs at once, and the
    // cancel then falls into the wait between passes.
    base::CancellationToken token;
    timing.first_delay = std::chrono::milliseconds(0);
    timing.first_jitter_seconds = 0;
    asio::co_spawn(io, acme::renewal_loop(app, token, timing), [&](std::exception_ptr) { ended = true; });
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ended);
    token.cancel();
    EXPECT_TRUE(test::run_until(io, [&] { return ended; }));
}

TEST_F(AcmeJobs, ChallengeResponder) {
    start();
    const fs::path webroot = *certificate_dir / "acme-http01/.well-known/acme-challenge";
    fs::create_directories(webroot);
    write_file(webroot / "tok", "key.Auth_-1");
    write_file(webroot / std::string(255, 't'), "x");  // the longest file name
    // "nl", "empty" and "big" can be read but aren't accepted as a key authorisation, so they are
    // answered like a missing file. The directory and the link are refused for what they are; the
    // link's target is the very file that is served under its own name.
    write_file(webroot / "nl", "key\n");
    write_file(webroot / "empty", "");
    write_file(webroot / "big", std::string(4097, 'a'));
    fs::create_directory(webroot / "dir");
    fs::create_symlink(webroot / "tok", webroot / "link");
    const acme::Challenge responder(acme, certificate_dir, pool);

    acme::Job job;
    // The job is put into the manager with `record`, without an adapter, so the test decides its
    // status, provider and domains at each step.
    job.status = acme::JobStatus::running;
    job.provider = "http01";
    job.domains = {"a.site.test"};
    struct Case {
        std::string target;
        http::MethodKind method = http::MethodKind::get;
        std::string host = "a.site.test:80";
        std::uint8_t transport = server::Transport::kCleartext;
        int status;  // 0: handed on
        std::string body = {};
    };
    // The Host header decides, without regard to case or port, even when the target names another
    // host. The prefix must match exactly, including its final slash, or the request is handed on.
    // Behind it the rest must be a plain token: a dot, an escape, a further segment or a query,
    // even an empty one, gives 404.
    const std::vector<Case> cases = {
        {"/.well-known/acme-challenge/tok", http::MethodKind::get, "a.site.test:80", 0, 200, "key.Auth_-1"},
        {"http://other/.well-known/acme-challenge/tok", http::MethodKind::get, "A.Site.Test", 0, 200, "key.Auth_-1"},
        {"/.well-known/acme-challenge/" + std::string(255, 't'), http::MethodKind::get, "a.site.test", 0, 200, "x"},
        {"/.well-known/acme-challenge/" + std::string(257, 't'), http::MethodKind::get, "a.site.test", 0, 404},
        {"/.well-known/acme-challenge", http::MethodKind::get, "a.site.test", 0, 0},
        {"/.Well-known/acme-challenge/tok", http::MethodKind::get, "a.site.test", 0, 0},
        {"/.well-known/acme-challenge/", http::MethodKind::get, "a.site.test", 0, 404},
        {"/.well-known/acme-challenge/a.b", http::MethodKind::get, "a.site.test", 0, 404},
        {"/.well-known/acme-challenge/%74ok", http::MethodKind::get, "a.site.test", 0, 404},
        {"/.well-known/acme-challenge/x/tok", http::MethodKind::get, "a.site.test", 0, 404},
        {"/.well-known/acme-challenge/tok?", http::MethodKind::get, "a.site.test", 0, 404},
        {"/.well-known/acme-challenge/tok?a=1", http::MethodKind::get, "a.site.test", 0, 404},
        {"/.well-known/acme-challenge/tok", http::MethodKind::get, "a.site.test", server::Transport::kTls, 404},
        {"/.well-known/acme-challenge/tok", http::MethodKind::post, "a.site.test", 0, 405},
        {"/.well-known/acme-challenge/tok", http::MethodKind::head, "a.site.test", 0, 200, ""},
        // Not a host of the job: a backend may answer its own challenge.
        {"/.well-known/acme-challenge/tok", http::MethodKind::get, "b.site.test", 0, 0},
        {"/.well-known/acme-challenge/tok", http::MethodKind::get, "", 0, 0},
        {"/.well-known/acme-challenge/nl", http::MethodKind::get, "a.site.test", 0, 404},
        {"/.well-known/acme-challenge/empty", http::MethodKind::get, "a.site.test", 0, 404},
        {"/.well-known/acme-challenge/big", http::MethodKind::get, "a.site.test", 0, 404},
        {"/.well-known/acme-challenge/dir", http::MethodKind::get, "a.site.test", 0, 404},
        {"/.well-known/acme-challenge/link", http::MethodKind::get, "a.site.test", 0, 404},
        {"/.well-known/acme-challenge/missing", http::MethodKind::get, "a.site.test", 0, 404},
        {"/other", http::MethodKind::get, "a.site.test", 0, 0},
    };
    // The expected status is passed apart from the case, so the same table can be run again with 0
    // for the jobs that claim nothing.
    auto check = [&](const Case& c, int expected) {
        http::Request request;
        request.method = http::Method(c.method);
        request.target = c.target;
        // An empty host leaves the header out altogether, instead of sending it empty.
        if (!c.host.empty()) request.headers.append(http::Token::host, c.host);
        request.extensions.insert(server::Transport{c.transport});
        // An unclaimed request must be one that was expected to be handed on. The reverse is
        // caught below: a claimed request has a real status, which can't equal an expected 0.
        if (!responder.claims(request)) {
            EXPECT_EQ(expected, 0) << c.target << " " << c.host;
            return;
        }
        auto response = test::run(io, responder.answer(request));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, expected) << c.target << " " << c.host;
        if (expected == 200) {
            EXPECT_EQ(std::string(response->body.buffered().value_or("")), c.body);
            // The empty body in the table belongs to the HEAD request, whose length must still be
            // that of the file: "key.Auth_-1" has 11 characters.
            EXPECT_EQ(response->headers.get(http::Token::content_length),
                      std::to_string(c.body.empty() ? 11 : c.body.size()));
            EXPECT_EQ(response->headers.get(http::Token::x_content_type_options), "nosniff");
        } else if (expected == 404) {
            EXPECT_EQ(std::string(response->body.buffered().value_or("")), "ACME challenge not found\n");
        } else if (expected == 405) {
            EXPECT_EQ(response->headers.get(http::Token::allow), "GET, HEAD");
        }
    };
    // No job, a finished one, or one of another provider: nothing is claimed.
    for (const auto& c : cases) check(c, 0);
    // From here the table's own statuses apply, as an http01 job is running for "a.site.test".
    acme->record(job);
    for (const auto& c : cases) check(c, c.status);
    job.status = acme::JobStatus::ready;
    acme->record(job);
    for (const auto& c : cases) check(c, 0);
    // Back to running, so that the provider is the one thing that differs from the job whose
    // challenges were answered.
    job.status = acme::JobStatus::running;
    job.provider = "cloudflare";
    acme->record(job);
    for (const auto& c : cases) check(c, 0);
}

}  // namespace
}  // namespace app_test
