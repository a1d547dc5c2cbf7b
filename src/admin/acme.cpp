// The ACME view (the latest job, the renewal state of every managed certificate, the adapter log
// directory of every ACME certificate, the providers and the fixed renewal schedule), and the
// issuance and renewal requests, answered with the started job.

#include <map>
#include <string>

#include "acme/manager.h"
#include "acme/profile.h"
#include "admin/body.h"
#include "admin/certificates.h"
#include "admin/handlers.h"
#include "admin/internal.h"
#include "admin/records.h"
#include "admin/responses.h"
#include "json/write.h"

namespace admin {

namespace {

// The record with its members in ascending key order; "covered_hosts" only when not empty.
void write_certificate(json::TextWriter& w, const tls::Certificate& certificate) {
    w.begin_object();
    w.key("cert_file");
    w.string(certificate.cert_file);
    if (!certificate.covered_hosts.empty()) {
        w.key("covered_hosts");
        write_strings(w, certificate.covered_hosts);
    }
    w.key("hosts");
    write_strings(w, certificate.hosts);
    w.key("id");
    w.string(certificate.id);
    w.key("issuer");
    write_issuer(w, certificate.issuer);
    w.key("key_file");
    w.string(certificate.key_file);
    w.end_object();
}

std::string job_answer(const acme::Job& job) {
    std::string out;
    json::TextWriter w(out, json::TextWriter::Style::compact);
    w.begin_object();
    w.key("job");
    write_job(w, job);
    w.end_object();
    return out;
}

http::Response refusal_answer(acme::Refusal refusal) {
    if (!refusal.internal.empty()) return std::move(internal(refusal.internal)).into_response();
    return runtime::ApiError{std::move(refusal.code), static_cast<std::uint16_t>(refusal.status)}.into_response();
}

}  // namespace

void write_job(json::TextWriter& w, const acme::Job& job) {
    w.begin_object();
    w.key("certificate");
    if (job.certificate) {
        write_certificate(w, *job.certificate);
    } else {
        w.null();
    }
    w.key("certificate_id");
    w.string(job.certificate_id);
    w.key("domains");
    write_strings(w, job.domains);
    w.key("environment");
    w.string(job.environment);
    w.key("id");
    w.string(job.id);
    w.key("kind");
    w.string(job.kind);
    w.key("log_directory");
    w.string(job.log_directory);
    w.key("message");
    w.string(job.message);
    w.key("provider");
    w.string(job.provider);
    w.key("status");
    w.string(job.status);
    w.end_object();
}

std::string acme_status_document(const runtime::App& app) {
    const auto snapshot = app.load();
    std::map<std::string, std::string> log_directories;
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
    w.unsigned_integer(43200);
    w.key("job");
    if (const auto job = app.components.acme->view()) {
        write_job(w, *job);
    } else {
        w.null();
    }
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
    std::string actor = session->username;
    auto raw = co_await read_body(request);
    if (!raw) co_return raw.error().plain_answer();
    auto body = acme::IssueRequest::parse(raw->view());
    raw->clear();
    if (!body) co_return BodyRefusal{BodyRefusal::Kind::syntax, std::move(body.error())}.plain_answer();
    auto manager = app->components.acme;
    auto started = co_await manager->start(std::move(app), std::move(actor), std::move(*body));
    if (!started) co_return refusal_answer(std::move(started.error()));
    co_return json_answer(job_answer(*started), 202);
}

asio::awaitable<http::Response> acme_renew(std::shared_ptr<runtime::App> app, http::Request& request) {
    const auto* session = request.extensions.get<db::Session>();
    if (!session) co_return reject(401, "auth.required");
    std::string actor = session->username;
    auto body = co_await read_json<RenewRequest>(request);
    if (!body) co_return body.error().plain_answer();
    auto manager = app->components.acme;
    auto started = co_await manager->renew(std::move(app), std::move(body->certificate_id), body->dry_run, false,
                                           std::move(actor));
    if (!started) co_return refusal_answer(std::move(started.error()));
    co_return json_answer(job_answer(*started), 202);
}

}  // namespace admin
