// The certificate endpoints over a real application state and certificate directory: the
// certificate-work limiter, a deployment whose base revision moved while its pair was compared,
// the bearer credential's transport rule with a peer of the test's choosing, and audit rows that
// fail after the change was made.

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "admin/body.h"
#include "admin/certificates.h"
#include "admin/guard.h"
#include "admin/handlers.h"
#include "auth/secrets.h"
#include "server/extensions.h"
#include "support/admin_answer.h"
#include "support/app_fixture.h"
#include "tls/generate.h"
#include "tls/store.h"

namespace app_test {
namespace {

namespace json_ = boost::json;

using test::Answer;
using test::read_file;

// Prepares a directory with a default certificate and two generated pairs, then leaves start() to
// each test, so that a test can change the settings first. Handlers are mostly called directly,
// without the guard in front of them.
class CertificateApiTest : public AppTest {
protected:
    void SetUp() override {
        certificate_dir = dir_ / "certs";
        fs::create_directories(*certificate_dir);
        // Replacing the permissions, instead of adding to them, removes any group or other access
        // the umask left on the new directory.
        fs::permissions(*certificate_dir, fs::perms::owner_all, fs::perm_options::replace);
        // A fatal failure during set-up makes the test framework skip the test body, so no test
        // runs with pairs lacking.
        ASSERT_TRUE(tls::initialize_default(*certificate_dir));
        ASSERT_TRUE(tls::generate(*certificate_dir, "first", {"site.test"}));
        ASSERT_TRUE(tls::generate(*certificate_dir, "second", {"site.test", "www.site.test"}));
    }

    // Builds the path from dir_ and not from certificate_dir, so the files can still be read after
    // a test has reset that setting.
    std::string pem(const std::string& name) { return read_file(dir_ / "certs" / name); }

    // The id to deploy under is separate from the name of the generated pair, so one id can be
    // given different pairs.
    std::string deploy_body(const std::string& id, const std::string& pair) {
        return json_::serialize(
            json_::object{{"certificate_id", id}, {"cert_pem", pem(pair + ".pem")}, {"key_pem", pem(pair + ".key")}});
    }

    // Posts JSON straight to a handler and runs it to the end. As no guard has run, the session
    // and the body limit are put into the request extensions here. The request is a local that
    // stays alive until the run returns.
    Answer call(admin::Handler handler, std::string target, std::string body) {
        http::Request request;
        request.method = http::Method(http::MethodKind::post);
        request.target = std::move(target);
        request.headers.append(http::Token::content_type, "application/json");
        request.body = http::Body::from_string(std::move(body));
        request.extensions.insert(db::Session{"hash", "csrf", "admin", 0, 0});
        request.extensions.insert(admin::BodyLimit{307200});
        auto response = test::run(io, handler(app, request));
        EXPECT_TRUE(response);
        return Answer::of(*response);
    }

    // Directory iteration has no defined order, so the names are sorted to let two listings be
    // compared.
    std::vector<std::string> files() {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(*certificate_dir)) out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(CertificateApiTest, BothPermitsHeldRefusesUploadsAndDeploymentsUnwritten) {
    start();
    const auto before = files();
    // The test takes both permits itself, so the limiter is full without any need to time two real
    // uploads against each other.
    auto held = app->certificate_uploads->try_acquire(2);
    ASSERT_TRUE(held);
    const std::string upload = json_::serialize(json_::object{
        {"cert_pem", pem("first.pem")}, {"key_pem", pem("first.key")}, {"hosts", json_::array{"site.test"}}});
    const Answer uploaded = call(&admin::certificate_upload, "/api/certificates/upload", upload);
    EXPECT_EQ(uploaded.status, 429);
    EXPECT_EQ(uploaded.body, R"({"error":"certificate upload queue is full"})");
    EXPECT_EQ(uploaded.retry_after, "60");
    const Answer deployed = call(&admin::certificate_deploy, "/api/certificates/deploy", deploy_body("ext", "first"));
    EXPECT_EQ(deployed.status, 429);
    EXPECT_EQ(deployed.body, R"({"error":"certificate deployment queue is full"})");
    EXPECT_EQ(deployed.retry_after, "60");
    // Both refusals must come before anything reaches the directory, so the listing is still the
    // one taken at the start.
    EXPECT_EQ(files(), before);
    // Frees the permits so that the very same upload body can now succeed, which shows the 429
    // came from the limiter and not from the content.
    held->release();
    EXPECT_EQ(call(&admin::certificate_upload, "/api/certificates/upload", upload).status, 200);
    // Each step gave its permit back when it ended.
    EXPECT_EQ(app->certificate_uploads->available(), 2u);
}

TEST_F(CertificateApiTest, WithoutACertificateDirectoryNothingIsStored) {
    // The setting is cleared before start(), so that the application is started without a
    // directory.
    certificate_dir.reset();
    start();
    const Answer deployed = call(&admin::certificate_deploy, "/api/certificates/deploy", deploy_body("ext", "first"));
    EXPECT_EQ(deployed.status, 409);
    EXPECT_EQ(deployed.body, R"({"error":"certificate storage is unavailable; configure the certificate directory"})");
    // The inventory still answers without a directory: it gives an empty list where a deployment
    // gives 409.
    const auto inventory = json_::parse(test::run(io, admin::certificate_inventory_document(app)).value());
    EXPECT_EQ(inventory.at("certificates").as_array().size(), 0u);
}

// The base revision moves while the deployment compares its pair: "unchanged" is no longer true
// of the configuration the client read.
TEST_F(CertificateApiTest, UnchangedAfterTheRevisionMovedIsRefused) {
    start();
    // Publishes revision 1 with the first pair under "ext". The second deployment sends the same
    // id and pair, so its comparison would find nothing to change.
    const Answer created = call(&admin::certificate_deploy, "/api/certificates/deploy", deploy_body("ext", "first"));
    ASSERT_EQ(created.status, 200) << created.body;
    ASSERT_EQ(app->load()->revision, 1);

    // Holding the lock for store steps stops the second deployment at a known point, which makes
    // the race repeatable without sleeps.
    auto steps = tls::hold_store_steps();
    // The outer optional tells "not finished yet" from a finished deployment, whose own result may
    // be a value or an error.
    std::optional<std::expected<std::string, admin::ApiError>> deployed;
    admin::CertificateDeploy body{"ext", pem("first.pem"), base::SecretBuffer(pem("first.key"))};
    asio::co_spawn(io, admin::deploy_certificate(app, "admin", std::move(body)),
                   [&](std::exception_ptr, std::expected<std::string, admin::ApiError> result) {
                       deployed.emplace(std::move(result));
                   });
    // The deployment has read revision 1 and waits for the step lock; another writer moves on.
    auto document = app->load()->config->clone();
    document.logging.file.enabled = false;
    // The update names 1 as its base and publishes revision 2, so the waiting deployment is left
    // with an outdated base. The logging change has nothing to do with certificates: any newer
    // revision is enough for the refusal.
    auto updated = update(1, std::move(document));
    ASSERT_TRUE(updated) << updated.error().message;
    // Still empty, so the deployment did not finish before the other writer did.
    EXPECT_FALSE(deployed);
    // Released only after the revision has moved; released earlier, the deployment could finish
    // against revision 1 and succeed.
    steps.unlock();
    ASSERT_TRUE(test::run_until(io, [&] { return deployed.has_value(); }));
    ASSERT_FALSE(*deployed);
    EXPECT_EQ(deployed->error().status, 409);
    EXPECT_EQ(deployed->error().message, "configuration changed during certificate deployment; retry");
    // Revision 2 belongs to the other writer; the refused deployment published nothing on top of
    // it.
    EXPECT_EQ(app->load()->revision, 2);
}

TEST_F(CertificateApiTest, AuditFailuresAfterTheChangeAnswer503AndKeepIt) {
    start();
    {
        Raw raw(db_path());
        // The trigger aborts only rows whose action starts with "certificate.", so the
        // config.apply row written with a new revision still goes in. That separates a failed
        // certificate audit from a failed configuration change.
        ASSERT_EQ(raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON admin_audit WHEN NEW.action LIKE 'certificate.%' "
                           "BEGIN SELECT RAISE(ABORT, 'audit refused'); END"),
                  "");
    }
    const auto before = files();
    const std::string upload = json_::serialize(json_::object{
        {"cert_pem", pem("first.pem")}, {"key_pem", pem("first.key")}, {"hosts", json_::array{"site.test"}}});
    const Answer uploaded = call(&admin::certificate_upload, "/api/certificates/upload", upload);
    EXPECT_EQ(uploaded.status, 503);
    EXPECT_EQ(uploaded.body, R"({"error":"auth.unavailable"})");
    // The staged pair stays.
    EXPECT_EQ(files().size(), before.size() + 2);

    // The 503 here does not mean that nothing happened: revision 1 is published with the new
    // record. A caller that sees this answer has to expect the certificate to be in place already.
    const Answer deployed = call(&admin::certificate_deploy, "/api/certificates/deploy", deploy_body("ext", "second"));
    EXPECT_EQ(deployed.status, 503);
    EXPECT_EQ(deployed.body, R"({"error":"auth.unavailable"})");
    const auto published = app->load();
    EXPECT_EQ(published->revision, 1);
    ASSERT_EQ(published->config->tls.certificates.size(), 1u);
    const auto& record = published->config->tls.certificates[0];
    EXPECT_EQ(record.id, "ext");
    // The record's cert_file is relative to the certificate directory, and the stored file must
    // match the deployed PEM byte for byte.
    EXPECT_EQ(read_file(*certificate_dir / record.cert_file), pem("second.pem"));
    // The deploy body names no hosts, so these two come from the certificate itself, which was
    // generated for both names.
    EXPECT_EQ(record.covered_hosts, (std::vector<std::string>{"site.test", "www.site.test"}));

    // A reload whose audit row is refused also answers 503, and it leaves the revision at 1.
    const Answer reloaded = call(&admin::certificate_reload, "/api/certificates/reload", "");
    EXPECT_EQ(reloaded.status, 503);
    EXPECT_EQ(app->load()->revision, 1);
    // The configuration's own audit row was written; no certificate row was.
    EXPECT_EQ(stored_revision_and_audit(), (std::vector<std::string>{"1", "admin config.apply revision=1"}));
}

// The bearer credential over plain HTTP: a known peer that is not on loopback, or a loopback
// peer forwarding "http", is refused before the token is looked at; a loopback peer may.
TEST_F(CertificateApiTest, BearerTransportRuleFollowsThePeer) {
    start();
    const std::string token(40, 't');
    // The store is given only the hash of the token; the plain token appears later in the request
    // header alone.
    ASSERT_TRUE(test::run(io, app->store.replace_certificate_api_credential("hook", auth::secret_hash(token), "admin"))
                    .value());
    // A null forwarded member means the header is not sent at all. The token pointers refer to the
    // two strings outside the table, which must outlive it.
    struct Case {
        const char* peer;
        const char* token;
        const char* forwarded;
        std::uint16_t status;
        std::string body;
    };
    const std::string wrong(40, 'w');
    const Case cases[] = {
        {"192.0.2.10", token.c_str(), nullptr, 403, R"({"error":"certificate_api.https_required"})"},
        {"192.0.2.10", wrong.c_str(), nullptr, 403, R"({"error":"certificate_api.https_required"})"},
        {"127.0.0.1", token.c_str(), "http", 403, R"({"error":"certificate_api.https_required"})"},
        {"127.0.0.1", wrong.c_str(), nullptr, 401, R"({"error":"certificate_api.invalid_token"})"},
        {"127.0.0.1", token.c_str(), nullptr, 200, "certificate-api:hook"},
        {"127.0.0.1", token.c_str(), "https", 200, "certificate-api:hook"},
        {"::1", token.c_str(), nullptr, 200, "certificate-api:hook"},
    };
    for (const auto& c : cases) {
        http::Request request;
        request.method = http::Method(http::MethodKind::post);
        request.target = "/api/certificates/reload";
        request.headers.append(http::Token::host, "127.0.0.1:19090");
        request.headers.append(http::Token::authorization, std::string("Bearer ") + c.token);
        request.headers.append("x-zelgate-certificate-key", "hook");
        if (c.forwarded) request.headers.append("x-forwarded-proto", c.forwarded);
        // The guard takes the peer from the request extensions, so a remote address can be tried
        // without opening a socket.
        request.extensions.insert(server::PeerAddr{net::SocketAddress{net::parse_ip_address(c.peer).value(), 40000}});
        // A default Transport counts as plain HTTP, which is why the remote peer is told that
        // HTTPS is required.
        request.extensions.insert(server::Transport{});
        // Stands behind the guard and answers with the username of the session it finds. A 200
        // therefore also shows the identity the guard set up: "certificate-api:" followed by the
        // key id from the header. The session is dereferenced without a check, so this relies on
        // the guard inserting one before it calls through.
        admin::Inner inner = [](http::Request& r) -> asio::awaitable<http::Response> {
            http::Response response;
            response.body = http::Body::from_string(r.extensions.get<db::Session>()->username);
            co_return response;
        };
        auto response = test::run(io, admin::guard(app, request, std::move(inner)));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, c.status) << c.peer << " " << (c.forwarded ? c.forwarded : "-");
        EXPECT_EQ(std::string(response->body.buffered().value_or("")), c.body) << c.peer;
    }
}

}  // namespace
}  // namespace app_test
