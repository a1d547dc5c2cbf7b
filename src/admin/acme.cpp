// The ACME view (the latest job, the renewal state of every managed certificate, the adapter log
// directory of every ACME certificate, the providers and the fixed renewal schedule), and the
// issuance and renewal requests, answered with the started job.

#include <map>
#include <string>

#include "acme/manager.h"
#include "acme/profile.h"
#include "admin/acme_refusals.h"
#include "admin/body.h"
#include "admin/certificates.h"
#include "admin/handlers.h"
#include "admin/internal.h"
#include "admin/records.h"
#include "admin/responses.h"
#include "json/write.h"

namespace admin {

namespace {

// The shared answer of both start requests: the job as it was when it started, under "job".
std::string job_answer(const acme::Job& job) {
    std::string out;
    json::TextWriter w(out, json::TextWriter::Style::compact);
    w.begin_object();
    w.key("job");
    w.write(job);
    w.end_object();
    return out;
}

http::Response refusal_answer(const acme::Refusal& refusal) {
    // The one refusal that carries internal text. It goes through internal() instead of the table;
    // the others are answered with their code's name and the status from refusal_status.
    if (refusal.code == acme::Code::unavailable) return internal(refusal.internal).into_response();
    return ApiError{std::string(acme::name(refusal.code)), refusal_status(refusal.code)}.into_response();
}

}  // namespace

// Builds the document from the published configuration and the manager's renewal and job views,
// read one after another. They are separate reads, so a job that ends in between can show in one
// and not yet in the other.
std::string acme_status_document(const runtime::App& app) {
    const auto snapshot = app.load();
    // Sorted by id, so the order in the document does not depend on the configuration's.
    std::map<std::string, std::string> log_directories;
    // Without a certificate directory the map stays empty and "log_directories" is written as an
    // empty object.
    if (const auto& directory = app.validation.certificate_dir) {
        for (const auto& certificate : snapshot->config->tls.certificates) {
            if (!certificate.issuer) continue;
            log_directories.insert_or_assign(
                certificate.id, acme::certbot_log_directory(*directory, certificate.issuer->provider,
                                                            certificate.issuer->environment, certificate.id));
        }
    }
    const db::CertificateRenewals renewals = app.components.acme->renewal_view();

    std::string out;
    json::TextWriter w(out, json::TextWriter::Style::compact);
    w.begin_object();
    w.key("automatic_renewal");
    w.boolean(true);
    w.key("interval_seconds");
    // The same twelve hours as kInterval in renewal_outcome.cpp, written out again; a change there
    // has to be made here too. The jitter is not part of it.
    w.unsigned_integer(43200);
    w.key("job");
    w.write(app.components.acme->view());
    w.key("log_directories");
    w.begin_object();
    for (const auto& [id, path] : log_directories) {
        w.key(id);
        w.string(path);
    }
    w.end_object();
    w.key("providers");
    w.begin_array();
    for (const char* provider : {"http01", "cloudflare", "ovh", "rfc2136"}) w.string(provider);
    w.end_array();
    w.key("renewals");
    w.begin_object();
    for (const auto& [id, state] : renewals) {
        w.key(id);
        w.write(state);
    }
    w.end_object();
    w.end_object();
    return out;
}

asio::awaitable<http::Response> acme_status(std::shared_ptr<runtime::App> app, http::Request&) {
    co_return json_answer(acme_status_document(*app));
}

asio::awaitable<http::Response> acme_issue(std::shared_ptr<runtime::App> app, http::Request& request) {
    const auto* session = request.extensions.get<db::Session>();
    if (!session) co_return reject(401, "auth.required");
    // Copied out of the session, since the name is handed on to the manager, whose job can outlast
    // this request.
    std::string actor = session->username;
    auto raw = co_await read_body(request);
    if (!raw) co_return raw.error().plain_answer();
    auto body = acme::IssueRequest::parse(raw->view());
    // Cleared right after parsing and before the result is checked, so the raw body is gone on the
    // refusal path as well.
    raw->clear();
    if (!body) co_return BodyRefusal{BodyRefusal::Kind::syntax, std::move(body.error())}.plain_answer();
    // The pointer is taken out first because `app` itself is moved into the call.
    auto manager = app->components.acme;
    auto started = co_await manager->start(std::move(app), std::move(actor), std::move(*body));
    if (!started) co_return refusal_answer(started.error());
    // 202 because the job has just begun; how it ends is seen in the status document.
    co_return json_answer(job_answer(*started), 202);
}

asio::awaitable<http::Response> acme_renew(std::shared_ptr<runtime::App> app, http::Request& request) {
    const auto* session = request.extensions.get<db::Session>();
    if (!session) co_return reject(401, "auth.required");
    std::string actor = session->username;
    auto body = co_await read_json<RenewRequest>(request);
    if (!body) co_return body.error().plain_answer();
    auto manager = app->components.acme;
    // `false` marks the renewal as asked for by hand, so a certificate with `auto_renew` off is
    // not refused for that.
    auto started = co_await manager->renew(std::move(app), std::move(body->certificate_id), body->dry_run, false,
                                           std::move(actor));
    if (!started) co_return refusal_answer(started.error());
    co_return json_answer(job_answer(*started), 202);
}

}  // namespace admin
