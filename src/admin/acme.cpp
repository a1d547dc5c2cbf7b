// The ACME view: the latest job, the renewal state of every managed certificate, the adapter log
// directory of every ACME certificate, the providers and the fixed renewal schedule.

#include <map>
#include <string>

#include "acme/profile.h"
#include "admin/certificates.h"
#include "admin/handlers.h"
#include "admin/responses.h"
#include "json/write.h"

namespace admin {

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
    w.null();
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
        write_renewal_state(w, state);
    }
    w.end_object();
    w.end_object();
    return out;
}

asio::awaitable<http::Response> acme_status(std::shared_ptr<runtime::App> app, http::Request&) {
    co_return json_answer(acme_status_document(*app));
}

}  // namespace admin
