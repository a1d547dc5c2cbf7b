// The certificate endpoints: the inventory of the configured certificates, the staging of an
// uploaded pair, the deployment of an externally issued pair under a manual id, the reload of
// the configured files, and the certificate-API credential (status, rotation, revocation).
//
// File work runs on the blocking pool. A store step owns its inputs and its permit of the
// certificate-work limiter and runs to its end even when the request has gone; the private key
// it was given is wiped when the step ends.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "acme/job.h"
#include "acme/manager.h"
#include "admin/body.h"
#include "admin/certificates.h"
#include "admin/handlers.h"
#include "admin/internal.h"
#include "admin/records.h"
#include "admin/responses.h"
#include "auth/secrets.h"
#include "base/logging.h"
#include "base/utf8.h"
#include "json/write.h"
#include "tls/metadata.h"
#include "tls/store.h"

namespace admin {

namespace {

// Turns certificate requests into file work, configuration updates and store records, and builds
// the JSON answers. Upload and deploy both need the certificate directory and a permit from
// certificate_uploads, then hand the pair to a pool job that shares ownership of a StoreStep.
// Upload ends with files on disk, while deploy edits a clone of the loaded configuration,
// publishes it through update_as against the revision it started from, and removes the new files
// if publishing fails or the old generation once no record names it. The credential handlers work
// through the store, which is given a hash of the token and not the token.
constexpr std::string_view kNoStorage = "certificate storage is unavailable; configure the certificate directory";

ApiError api(std::uint16_t status, std::string message) { return ApiError{std::move(message), status}; }

http::Response error_answer(ApiError error) { return std::move(error).into_response(); }

std::shared_ptr<spdlog::logger> admin_log() { return base::logging::get("zel_gate::admin"); }

// Spelled-out ASCII ranges keep the answer independent of the locale and of whether char is
// signed, so a byte of a multi-byte UTF-8 character is refused.
bool id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Together with id_byte this is the unreserved character set of URIs, so an accepted token needs
// no escaping in a URL.
bool token_byte(char c) { return id_byte(c) || c == '.' || c == '~'; }

// True for an empty text, so each caller has to check the length as well.
bool all_of(std::string_view text, bool (*allowed)(char)) { return std::all_of(text.begin(), text.end(), allowed); }

// An absent value becomes null, which keeps the key in the answer and gives the object the same
// shape with or without a value.
void write_optional(json::TextWriter& w, const std::optional<std::int64_t>& value) {
    if (value) {
        w.signed_integer(*value);
    } else {
        w.null();
    }
}

void write_optional(json::TextWriter& w, const std::optional<std::string>& value) {
    if (value) {
        w.string(*value);
    } else {
        w.null();
    }
}

using MetadataMap = std::map<std::string, tls::CertificateMetadata, std::less<>>;

// Wipes a body's key text and gives the step's permit back when the step ends.
struct StoreStep {
    std::filesystem::path directory;
    std::string cert_pem;
    base::SecretBuffer key_pem;
    base::Semaphore::Permit permit;

    // The jobs call this once the tls call has returned its own result and before they return, so
    // the permit is free again by the time the awaiting handler resumes. The texts are gone
    // afterwards and must not be read.
    void finish() {
        key_pem.clear();
        cert_pem.clear();
        permit.release();
    }
};

// A view without a copy: the text has to outlive the span. The jobs meet this by keeping the PEM
// text in the step until the tls call has returned.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Removes an external generation on the blocking pool; failures are only logged.
asio::awaitable<void> remove_generation(std::shared_ptr<runtime::App> app, std::filesystem::path directory,
                                        std::string cert_file, std::string key_file, const char* task_failed,
                                        const char* failed, const char* field) {
    // The job takes the path and both names with it, so it does not refer back to this coroutine's
    // frame while it runs on another thread.
    auto job = [directory = std::move(directory), cert_file = std::move(cert_file), key_file = std::move(key_file)] {
        return tls::remove_external_pair(directory, cert_file, key_file);
    };
    // Declared outside the try block so the result can be checked after it. Both catch branches
    // leave the coroutine, so the optional holds a value from there on.
    std::optional<base::Status> removed;
    try {
        removed = co_await app->blocking().run(std::move(job));
    } catch (const std::exception& error) {
        // An exception means the job did not complete, which is logged under its own text. An
        // error that the removal itself returned is logged further down with the caller's failure
        // text and field name.
        admin_log()->warn("{} join_error={}", task_failed, error.what());
        co_return;
    } catch (...) {
        admin_log()->warn("{} join_error=unknown", task_failed);
        co_return;
    }
    // The caller gets no result: when this runs, the deployment has already been decided, and
    // leftover files do not change its answer.
    if (!*removed) admin_log()->warn("{} {}={}", failed, field, removed->error().joined());
}

}  // namespace

void write_strings(json::TextWriter& w, const std::vector<std::string>& items) {
    w.begin_array();
    for (const auto& item : items) w.string(item);
    w.end_array();
}

// Joins the configured record with two optional sources. A null metadata means that the file gave
// no readable metadata or was not looked at, and a null renewal that no renewal state is known for
// the id. Both pointers are read only during the call, and what is needed is copied into the
// entry.
CertificateEntry certificate_entry(const config::Config& document, const tls::Certificate& record,
                                   const tls::CertificateMetadata* metadata, const db::CertificateRenewal* renewal) {
    CertificateEntry out;
    // A certificate may serve several vhosts, so the scan does not stop at the first match. Vhosts
    // without a certificate id are passed over.
    for (const auto& vhost : document.vhosts) {
        if (vhost.certificate_id && *vhost.certificate_id == record.id) {
            out.assigned_vhosts.push_back({vhost.frontend.hosts, vhost.id});
        }
    }
    out.cert_file = record.cert_file;
    // What the file says now wins over the stored list. If the record lists a.example and the file
    // names a.example and b.example, the entry shows both; the stored list is used only without
    // metadata.
    out.covered_hosts = metadata ? metadata->dns_names : record.covered_hosts;
    out.is_default = document.tls.default_certificate && *document.tls.default_certificate == record.id;
    out.expiry_status = metadata ? metadata->expiry_status : "unknown";
    out.hosts = record.hosts;
    out.id = record.id;
    out.issuer = record.issuer;
    out.key_file = record.key_file;
    // Without metadata these fields keep their defaults, which together with the "unknown" expiry
    // status tells a reader that nothing was learned from the file.
    if (metadata) {
        out.certificate_issuer = metadata->certificate_issuer;
        out.days_remaining = metadata->days_remaining;
        out.not_after = metadata->not_after;
        out.not_after_unix = metadata->not_after_unix;
        out.not_before = metadata->not_before;
        out.not_before_unix = metadata->not_before_unix;
    }
    if (renewal) {
        // A last_checked of 0 or less counts as no attempt, so the field stays unset instead of
        // showing the epoch as a date.
        if (renewal->last_checked > 0) out.last_renewal_attempt = renewal->last_checked;
        // The message is taken as an error only in the failed state. In other states it is still
        // available through the whole renewal record copied below.
        if (renewal->status == acme::name(acme::JobStatus::failed)) out.last_renewal_error = renewal->message;
        out.renewal = *renewal;
        out.renewal_status = renewal->status;
    }
    return out;
}

// The explicit empty check is needed because all_of accepts an empty text. Dots and slashes are
// not allowed, so "site_1-a" passes while "a.b" and "../a" do not.
bool certificate_id_valid(std::string_view id) { return !id.empty() && id.size() <= 64 && all_of(id, id_byte); }

// Without a credential the keys stay and their values are null. The keys "generated" and "token"
// behave differently: they are left out altogether unless `rotated` is given. The returned text
// then holds the token in the clear.
std::string certificate_api_status_value(const std::optional<db::CertificateApiCredential>& credential,
                                         const CertificateApiSecret* rotated) {
    std::string out;
    json::TextWriter w(out, json::TextWriter::Style::compact);
    w.begin_object();
    w.key("configured");
    w.boolean(credential.has_value());
    w.key("created_at");
    // Both arms of the conditional need a common type, so the plain number is wrapped in an
    // optional. last_used_at further down is an optional already and passes through as it is.
    write_optional(w, credential ? std::optional<std::int64_t>(credential->created_at) : std::nullopt);
    if (rotated) {
        w.key("generated");
        w.boolean(rotated->generated);
    }
    w.key("key_id");
    write_optional(w, credential ? std::optional<std::string>(credential->key_id) : std::nullopt);
    w.key("last_used_at");
    write_optional(w, credential ? credential->last_used_at : std::nullopt);
    w.key("scopes");
    w.begin_array();
    w.string("certificates:deploy");
    w.string("certificates:reload");
    w.end_array();
    if (rotated) {
        w.key("token");
        w.string(rotated->token.view());
    }
    w.end_object();
    return out;
}

// Reads the files on the blocking pool first, then joins records, file metadata and renewal states
// by certificate id. The snapshot is held for the whole coroutine, so the list and the revision in
// the answer belong to the same configuration even if another one is published during the wait.
asio::awaitable<std::string> certificate_inventory_document(std::shared_ptr<runtime::App> app) {
    const auto snapshot = app->load();
    const config::Config& document = *snapshot->config;
    // The records and the directory are copied into the job, which therefore needs neither the
    // snapshot nor this frame.
    auto read = [records = document.tls.certificates, directory = app->validation.certificate_dir] {
        MetadataMap out;
        // With no certificate directory the map stays empty and each certificate is still listed,
        // only with an unknown expiry.
        if (!directory) return out;
        // One clock reading for the whole run, so all certificates are measured against the same
        // moment.
        const std::int64_t now = tls::system_now();
        for (const auto& record : records) {
            auto metadata = tls::certificate_metadata(*directory, record.cert_file, now);
            // A file that cannot be read leaves its id out of the map; the other certificates are
            // not affected.
            if (metadata) out.insert_or_assign(record.id, std::move(*metadata));
        }
        return out;
    };
    MetadataMap metadata;
    try {
        metadata = co_await app->blocking().run(std::move(read));
    } catch (...) {
        // A failed job costs the metadata and not the inventory: the answer is still built from
        // the configured records.
        metadata.clear();
    }
    const db::CertificateRenewals renewals = app->components.acme->renewal_view();

    std::string out;
    json::TextWriter w(out, json::TextWriter::Style::compact);
    w.begin_object();
    w.key("acme");
    w.boolean(true);
    w.key("certificates");
    w.begin_array();
    for (const auto& record : document.tls.certificates) {
        const auto found = metadata.find(record.id);
        const auto state = renewals.find(record.id);
        // The pointers refer to elements of the two local maps, which are not changed while the
        // entries are written.
        w.write(certificate_entry(document, record, found == metadata.end() ? nullptr : &found->second,
                                  state == renewals.end() ? nullptr : &state->second));
    }
    w.end_array();
    w.key("providers");
    write_strings(w, {"http01", "cloudflare", "ovh", "rfc2136"});
    w.key("revision");
    // A negative revision is shown as 0.
    w.signed_integer(std::max<std::int64_t>(snapshot->revision, 0));
    w.end_object();
    co_return out;
}

asio::awaitable<http::Response> certificate_inventory(std::shared_ptr<runtime::App> app, http::Request&) {
    std::string document = co_await certificate_inventory_document(std::move(app));
    co_return json_answer(std::move(document));
}

// Cheap refusals come first: session, body, storage, then the permit. Taking the permit only after
// the body has been read means a slow sender does not occupy a slot of the limiter.
asio::awaitable<http::Response> certificate_upload(std::shared_ptr<runtime::App> app, http::Request& request) {
    const auto* session = request.extensions.get<db::Session>();
    if (!session) co_return reject(401, "auth.required");
    const std::string actor = session->username;
    auto body = co_await read_json<CertificateUpload>(request);
    if (!body) co_return body.error().plain_answer();
    if (!app->validation.certificate_dir) co_return error_answer(api(409, std::string(kNoStorage)));
    // Does not wait for a slot: when none is free the request is answered with 429 at once.
    auto permit = app->certificate_uploads->try_acquire();
    if (!permit) co_return error_answer(api(429, "certificate upload queue is full"));

    struct Upload : StoreStep {
        std::vector<std::string> hosts;
    };
    // Shared between this frame and the job, so the inputs stay alive until the later of the two
    // lets go. After this the request's own body fields are moved from.
    auto step = std::make_shared<Upload>();
    step->directory = *app->validation.certificate_dir;
    step->cert_pem = std::move(body->cert_pem);
    step->key_pem = std::move(body->key_pem);
    step->permit = std::move(*permit);
    step->hosts = std::move(body->hosts);
    auto job = [step]() -> base::Result<tls::Certificate> {
        auto stored = tls::upload(step->directory, bytes_of(step->cert_pem), step->key_pem.bytes(), step->hosts);
        step->finish();
        return stored;
    };
    // Two layers: the optional is filled when the job returned at all, the Result inside says
    // whether the pair was accepted. An exception gives 500, a refused pair 422 with the reason.
    std::optional<base::Result<tls::Certificate>> stored;
    try {
        stored = co_await app->blocking().run(std::move(job));
    } catch (...) {
        co_return error_answer(api(500, "certificate upload task failed"));
    }
    if (!*stored) co_return error_answer(api(422, stored->error().joined()));
    const tls::Certificate& certificate = **stored;

    // Reached only after the pair was stored. The configuration is not touched by this handler,
    // which is why the answer says "staged": a deployment or configuration update has to name the
    // files before they are served.
    auto audited = co_await app->store.audit(actor, "certificate.upload", certificate.id);
    if (!audited) co_return error_answer(internal(audited.error()));

    std::string out;
    json::TextWriter w(out, json::TextWriter::Style::compact);
    w.begin_object();
    w.key("certificate");
    w.begin_object();
    w.key("cert_file");
    w.string(certificate.cert_file);
    // Left out when empty, unlike "hosts", which is written as an empty array.
    if (!certificate.covered_hosts.empty()) {
        w.key("covered_hosts");
        write_strings(w, certificate.covered_hosts);
    }
    w.key("hosts");
    write_strings(w, {});
    w.key("id");
    w.string(certificate.id);
    w.key("key_file");
    w.string(certificate.key_file);
    w.end_object();
    w.key("staged");
    w.boolean(true);
    w.end_object();
    co_return json_answer(std::move(out));
}

// Works on a clone of the configuration and publishes it at the end, so an early return leaves the
// running configuration as it was. The four outcomes differ in what they touch: "created" and
// "updated" write files and a record, "metadata-updated" changes only the stored host list, and
// "unchanged" publishes nothing and writes no audit record.
asio::awaitable<std::expected<std::string, ApiError>> deploy_certificate(std::shared_ptr<runtime::App> app,
                                                                         std::string actor, CertificateDeploy body) {
    using Deployment = tls::ExternalPairDeployment;
    if (!app->validation.certificate_dir) co_return std::unexpected(api(409, std::string(kNoStorage)));
    const std::filesystem::path directory = *app->validation.certificate_dir;
    // Surrounding whitespace is removed before the check, so " shop " is handled as "shop"
    // everywhere below, including the audit text.
    const std::string id(base::trim_unicode_whitespace(body.certificate_id));
    if (!certificate_id_valid(id)) co_return std::unexpected(api(422, "invalid certificate id"));

    // This variable does not hide the namespace of the same name: lookup before "::" ignores
    // variables, so base::Result below still works.
    const auto base = app->load();
    const std::int64_t base_revision = base->revision;
    config::Config copy = base->config->clone();
    auto& records = copy.tls.certificates;
    // The iterator points into the clone and stays valid across the waits below, since the vector
    // is not changed until the branch that appends, which no longer uses it.
    auto record = std::find_if(records.begin(), records.end(), [&](const tls::Certificate& c) { return c.id == id; });
    std::optional<tls::PairFiles> current;
    if (record != records.end()) {
        // A record with an issuer has its files renewed by ACME, so a manual pair under the same
        // id would compete with that. Such an id is refused before any file is written.
        if (record->issuer) {
            co_return std::unexpected(api(409, "certificate " + id +
                                                   " is managed by ZelGate ACME; use a separate manual certificate id "
                                                   "for an external issuer"));
        }
        // Stays empty for a new id. The reconcile step compares the sent pair with these files.
        current = tls::PairFiles{record->cert_file, record->key_file};
    }

    // Taken after the id and issuer checks, so requests refused there do not use up a slot.
    auto permit = app->certificate_uploads->try_acquire();
    if (!permit) co_return std::unexpected(api(429, "certificate deployment queue is full"));
    struct Deploy : StoreStep {
        std::string id;
        std::optional<tls::PairFiles> current;
    };
    auto step = std::make_shared<Deploy>();
    step->directory = directory;
    step->cert_pem = std::move(body.cert_pem);
    step->key_pem = std::move(body.key_pem);
    step->permit = std::move(*permit);
    step->id = id;
    step->current = current;
    auto job = [step]() -> base::Result<Deployment> {
        auto reconciled = tls::reconcile_external_pair(step->directory, step->id, step->current,
                                                       bytes_of(step->cert_pem), step->key_pem.bytes());
        step->finish();
        return reconciled;
    };
    std::optional<base::Result<Deployment>> reconciled;
    try {
        reconciled = co_await app->blocking().run(std::move(job));
    } catch (...) {
        co_return std::unexpected(api(500, "certificate deployment task failed"));
    }
    if (!*reconciled) co_return std::unexpected(api(422, reconciled->error().joined()));

    std::string operation;
    std::string cert_file;
    std::string key_file;
    std::vector<std::string> covered;
    // `previous` names the files a record pointed to before this deployment, `written` the files
    // just staged. They decide what is removed later: `written` after a failed update, `previous`
    // after a successful one. When no new pair was staged both stay empty and nothing is removed.
    std::optional<tls::PairFiles> previous;
    std::optional<tls::PairFiles> written;
    bool admin_restart = false;
    // update_as takes an unsigned revision, so a negative one is raised to 0 before the cast
    // instead of wrapping to a huge number.
    std::uint64_t revision = static_cast<std::uint64_t>(std::max<std::int64_t>(base_revision, 0));

    if (auto* unchanged = std::get_if<Deployment::Unchanged>(&(*reconciled)->result)) {
        // Only a record naming a generation of this id can be unchanged.
        covered = std::move(unchanged->covered_hosts);
        cert_file = record->cert_file;
        key_file = record->key_file;
        if (record->covered_hosts == covered) {
            // This path does not call update_as, so nothing else would notice a concurrent change.
            // If the work began at revision 7 and 8 is published by now, the record compared above
            // may be outdated and the caller is told to retry.
            if (app->load()->revision != base_revision) {
                co_return std::unexpected(api(409, "configuration changed during certificate deployment; retry"));
            }
            operation = "unchanged";
        } else {
            // The files are the right ones but the stored host list differs from theirs, so only
            // the record is published anew.
            record->covered_hosts = covered;
            operation = "metadata-updated";
        }
    } else {
        auto& staged = std::get<Deployment::Staged>((*reconciled)->result);
        // Copied into locals because the clone is moved into update_as before the audit text and
        // the answer are built.
        cert_file = staged.cert_file;
        key_file = staged.key_file;
        covered = staged.covered_hosts;
        written = tls::PairFiles{cert_file, key_file};
        if (record != records.end()) {
            previous = current;
            record->cert_file = cert_file;
            record->key_file = key_file;
            record->covered_hosts = covered;
            operation = "updated";
        } else {
            tls::Certificate added;
            added.id = id;
            added.cert_file = cert_file;
            added.key_file = key_file;
            added.covered_hosts = covered;
            records.push_back(std::move(added));
            operation = "created";
        }
        // Must be read before the clone is moved away. It is true only when new files were staged
        // for the very id the TLS administration listener uses.
        admin_restart = copy.administration.tls && copy.administration.certificate_id == id;
    }

    if (operation != "unchanged") {
        // The clone was made from this revision, so it is sent along as the expected one and a
        // change made in between is not silently overwritten.
        auto updated = co_await app->update_as(actor, revision, std::move(copy));
        if (!updated) {
            // The configuration was not accepted, so the pair staged for it has no record naming
            // it and is taken off the disk again.
            if (written) {
                co_await remove_generation(app, directory, written->cert_file, written->key_file,
                                           "external certificate rollback task failed",
                                           "external certificate rollback failed", "rollback_error");
            }
            co_return std::unexpected(api_error(std::move(updated.error())));
        }
        revision = updated->revision;
        // Only pairs whose two names both carry the prefix of external generations are candidates
        // for removal. Files that reached the record in another way stay on disk.
        if (previous && previous->cert_file.starts_with("external-") && previous->key_file.starts_with("external-")) {
            const auto& accepted = updated->config.tls.certificates;
            // Two records may share a file, and one shared name is enough to keep the pair. The
            // check uses the accepted configuration, and it comes after the update so that files
            // are not removed while the published records still name them.
            const bool named = std::any_of(accepted.begin(), accepted.end(), [&](const tls::Certificate& c) {
                return c.cert_file == previous->cert_file || c.key_file == previous->key_file;
            });
            if (!named) {
                co_await remove_generation(app, directory, previous->cert_file, previous->key_file,
                                           "previous external certificate cleanup task failed",
                                           "previous external certificate cleanup failed", "cleanup_error");
            }
        }
        auto audited =
            co_await app->store.audit(actor, "certificate.deploy",
                                      "certificate_id=" + id + "; operation=" + operation + "; cert_file=" + cert_file);
        if (!audited) co_return std::unexpected(internal(audited.error()));
    }

    const bool changed = operation != "unchanged";
    std::string out;
    json::TextWriter w(out, json::TextWriter::Style::compact);
    w.begin_object();
    w.key("administration_restart_required");
    w.boolean(admin_restart);
    w.key("cert_file");
    w.string(cert_file);
    w.key("certificate_id");
    w.string(id);
    w.key("changed");
    w.boolean(changed);
    w.key("covered_hosts");
    write_strings(w, covered);
    w.key("created");
    w.boolean(operation == "created");
    w.key("deployed");
    w.boolean(true);
    w.key("http3_new_handshakes");
    // Loaded afresh, so it describes the configuration in force after the update and not the one
    // the deployment started from.
    w.boolean(app->load()->http3_tls != nullptr);
    w.key("key_file");
    w.string(key_file);
    w.key("operation");
    w.string(operation);
    w.key("public_tls");
    w.boolean(true);
    w.key("revision");
    w.unsigned_integer(revision);
    w.end_object();
    co_return out;
}

// The HTTP side of deploy_certificate: it supplies the actor from the session and turns the result
// or the ApiError into a response. The name and the body are moved on, so the key text is not
// copied here.
asio::awaitable<http::Response> certificate_deploy(std::shared_ptr<runtime::App> app, http::Request& request) {
    const auto* session = request.extensions.get<db::Session>();
    if (!session) co_return reject(401, "auth.required");
    std::string actor = session->username;
    auto body = co_await read_json<CertificateDeploy>(request);
    if (!body) co_return body.error().plain_answer();
    auto deployed = co_await deploy_certificate(std::move(app), std::move(actor), std::move(*body));
    if (!deployed) co_return error_answer(std::move(deployed.error()));
    co_return json_answer(std::move(*deployed));
}

asio::awaitable<http::Response> certificate_reload(std::shared_ptr<runtime::App> app, http::Request& request) {
    const auto* session = request.extensions.get<db::Session>();
    if (!session) co_return reject(401, "auth.required");
    const std::string actor = session->username;
    auto reloaded = co_await app->reload_certificates();
    if (!reloaded) co_return error_answer(api_error(std::move(reloaded.error())));
    // Loaded after the reload so the flags describe what was just published. Holding the snapshot
    // keeps the `administration` reference valid.
    const auto published = app->load();
    const auto& administration = published->config->administration;
    // A reload re-reads the files of all configured certificates, so any certificate id on a TLS
    // administration listener counts here. A deployment compares with its single id instead.
    const bool admin_restart = administration.tls && administration.certificate_id.has_value();
    const bool http3 = published->http3_tls != nullptr;
    auto audited = co_await app->store.audit(actor, "certificate.reload", "re-read configured certificate files");
    if (!audited) co_return error_answer(internal(audited.error()));
    std::string out;
    json::TextWriter w(out, json::TextWriter::Style::compact);
    w.begin_object();
    w.key("administration_restart_required");
    w.boolean(admin_restart);
    w.key("http3_new_handshakes");
    w.boolean(http3);
    w.key("public_tls");
    w.boolean(true);
    w.key("reloaded");
    w.boolean(true);
    w.key("revision");
    w.unsigned_integer(*reloaded);
    w.end_object();
    co_return json_answer(std::move(out));
}

asio::awaitable<http::Response> certificate_api_status(std::shared_ptr<runtime::App> app, http::Request&) {
    auto credential = co_await app->store.certificate_api_credential();
    if (!credential) co_return error_answer(internal(credential.error()));
    // Two layers again: the store call succeeded, and the optional inside may still be empty,
    // which is answered as "configured": false and not as an error.
    co_return json_answer(certificate_api_status_value(*credential));
}

// Settles the token before the key id, so a request wrong in both is told about the token.
// Generated values pass through the same checks as sent ones.
std::expected<CertificateApiSecret, ApiError> certificate_api_parts(CertificateApiRotate body) {
    CertificateApiSecret out;
    out.generated = !body.token.has_value();
    if (body.token) {
        out.token = std::move(*body.token);
    } else {
        auto token = auth::random_secret();
        if (!token) return std::unexpected(internal(token.error()));
        out.token = base::SecretBuffer(*token);
        // The SecretBuffer has its own copy by now, so the plain string the generator returned is
        // overwritten before it is freed.
        base::wipe({reinterpret_cast<std::uint8_t*>(token->data()), token->size()});
    }
    const std::string_view token = out.token.view();
    // Both bounds are inclusive: 32 and 128 bytes pass, 31 and 129 do not. The length test also
    // covers the empty text, which all_of would let through.
    if (token.size() < 32 || token.size() > 128 || !all_of(token, token_byte)) {
        return std::unexpected(api(422, "certificate_api.invalid_token_format"));
    }
    if (body.key_id) {
        out.key_id = std::move(*body.key_id);
    } else {
        // A second random value and not a piece of the token, because the key id is shown in later
        // status answers. With the 8 characters of the prefix and at most 12 of the seed it has no
        // more than 20, well within the limit of 64.
        auto seed = auth::random_secret();
        if (!seed) return std::unexpected(internal(seed.error()));
        out.key_id = "certapi-" + seed->substr(0, 12);
    }
    if (out.key_id.size() < 3 || out.key_id.size() > 64 || !all_of(out.key_id, id_byte)) {
        return std::unexpected(api(422, "certificate_api.invalid_key_id"));
    }
    return out;
}

asio::awaitable<http::Response> certificate_api_rotate(std::shared_ptr<runtime::App> app, http::Request& request) {
    const auto* session = request.extensions.get<db::Session>();
    if (!session) co_return reject(401, "auth.required");
    const std::string actor = session->username;
    auto body = co_await read_json<CertificateApiRotate>(request);
    if (!body) co_return body.error().plain_answer();
    auto parts = certificate_api_parts(std::move(*body));
    if (!parts) co_return error_answer(std::move(parts.error()));
    // The store receives only this hash, so the answer to this request is the one place where the
    // token can be read.
    std::string hash = auth::secret_hash(parts->token.view());
    auto created = co_await app->store.replace_certificate_api_credential(parts->key_id, std::move(hash), actor);
    if (!created) co_return error_answer(internal(created.error()));
    // Built from the creation time the store returned, without reading the record back. A new
    // credential has not been used, hence the empty last use. The key id is copied because `parts`
    // is still needed for the answer.
    const db::CertificateApiCredential credential{parts->key_id, *created, std::nullopt};
    co_return json_answer(certificate_api_status_value(credential, &*parts));
}

// Needs no body. "configured" is false whenever the store call succeeded, while "revoked" passes
// on what the store reported.
asio::awaitable<http::Response> certificate_api_revoke(std::shared_ptr<runtime::App> app, http::Request& request) {
    const auto* session = request.extensions.get<db::Session>();
    if (!session) co_return reject(401, "auth.required");
    auto revoked = co_await app->store.revoke_certificate_api_credential(session->username);
    if (!revoked) co_return error_answer(internal(revoked.error()));
    std::string out;
    json::TextWriter w(out, json::TextWriter::Style::compact);
    w.begin_object();
    w.key("configured");
    w.boolean(false);
    w.key("revoked");
    w.boolean(*revoked);
    w.end_object();
    co_return json_answer(std::move(out));
}

}  // namespace admin
