// Renewal of a configured ACME certificate: the start's checks, the job slot, the renewal job
// (adapter, deployment of a renewed pair), its outcome in the job and the renewal state, the
// saved states and the audit rows.

#include <algorithm>
#include <limits>

#include <boost/asio/this_coro.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "acme/deploy.h"
#include "acme/manager.h"
#include "acme/profile.h"
#include "acme/renewal_outcome.h"

namespace acme {

namespace json = boost::json;

namespace {

// Reads through `issuer` unchecked; renew has refused certificates without one before it calls
// this.
std::string renewal_request(const tls::Certificate& record, bool dry_run) {
    json::object request;
    request["action"] = "renew";
    request["cert_file"] = record.cert_file;
    request["certificate_id"] = record.id;
    request["dry_run"] = dry_run;
    request["environment"] = record.issuer->environment;
    request["key_file"] = record.key_file;
    request["provider"] = record.issuer->provider;
    return json::serialize(request);
}

// Everything the job needs, held by value, because the job goes on after renew has returned. The
// permit travels with it, so the slot stays taken while the job works.
struct RenewalRun {
    std::shared_ptr<Host> host;
    std::filesystem::path directory;
    std::string request;
    tls::Certificate record;
    Job job;
    std::string actor;
    base::Semaphore::Permit permit;
    bool dry_run = false;
    bool automatic = false;
};

// Takes the run by value so that it lives in the coroutine's own frame. Failures of the worker and
// of the deployment do not end it early: they are put in `result`, and the outcome is stored,
// audited and recorded on one common path.
asio::awaitable<void> renewal_job(RenewalRun run) {
    auto& manager = *run.host->acme_manager();
    auto printed =
        co_await worker(manager.command(run.directory), run.host->shutdown_token(), base::SecretBuffer(run.request));
    RenewalResult result;
    if (!printed) {
        result.error = std::move(printed.error());
    } else {
        // A copy, since deploy_renewal still needs the printed value below.
        result.reply = *printed;
        const json::object* object = printed->if_object();
        const json::value* changed = object ? object->if_contains("changed") : nullptr;
        // A dry run does not deploy, even when the adapter reports a change. A "changed" member
        // that is missing or not a boolean counts as no change, which record_outcome then reports
        // as not due.
        if (!run.dry_run && changed && changed->is_bool() && changed->get_bool()) {
            auto deployed = co_await deploy_renewal(run.host, run.record, *printed, run.automatic);
            if (deployed) {
                result.deployed = true;
            } else {
                result.error = code_text(deployed.error());
            }
        }
    }
    // Taken after the worker and the deployment, so the next check is counted from the end of the
    // run.
    const std::int64_t now = unix_now();
    const std::uint16_t jitter = random16();
    // Also finishes `run.job`, so the audit row and the final record of the job have to come after
    // it.
    manager.update_renewals([&](Renewals& renewals) {
        record_outcome(renewals[run.record.id], run.job, result, run.dry_run, now, jitter);
    });
    co_await manager.persist(run.host->acme_store());
    (void)co_await run.host->acme_store().audit(run.actor, "acme.renew_result", run.record.id + " " + run.job.message);
    // The job shows as finished only once its slot is free: a client that saw it finish may start
    // the next one at once.
    manager.record(run.job);
    run.permit.release();
}

}  // namespace

// Starts the job and returns it as running, without waiting for its result. The checks that need
// just the configuration come first, then the slot, then the profile read on the blocking pool.
asio::awaitable<std::expected<Job, Refusal>> Manager::renew(std::shared_ptr<Host> host, std::string certificate_id,
                                                            bool dry_run, bool automatic, std::string actor) {
    const auto refuse = [](Code code) { return std::expected<Job, Refusal>(std::unexpected(Refusal{code, {}})); };
    const auto& directory = host->certificate_directory();
    if (!directory) co_return refuse(Code::no_certificate_directory);
    std::optional<tls::Certificate> found;
    {
        // The certificate is copied and the snapshot let go before the first wait, so the job
        // works with one fixed record even if another configuration is published meanwhile.
        const auto snapshot = host->published();
        for (const auto& record : snapshot->config->tls.certificates) {
            if (record.id == certificate_id) {
                found = record;
                break;
            }
        }
    }
    if (!found) co_return refuse(Code::certificate_not_found);
    const tls::Certificate record = std::move(*found);
    if (!record.issuer) co_return refuse(Code::not_managed);
    // A renewal asked for by hand goes ahead with `auto_renew` off.
    if (automatic && !record.issuer->auto_renew) co_return refuse(Code::renewal_disabled);

    // With no slot left the start is refused before it touches the disk.
    auto permit = take_job_permit();
    if (!permit) co_return refuse(Code::job_busy);

    // Captures copies because it runs on the pool. An exception becomes an empty optional, which
    // keeps it apart from an error that profile_domains returns.
    auto read_profile = [directory = *directory, record]() -> std::optional<base::Result<std::vector<std::string>>> {
        try {
            return profile_domains(directory, record);
        } catch (...) {
            return std::nullopt;
        }
    };
    auto domains = co_await host->blocking_pool().run(std::move(read_profile));
    if (!domains) co_return std::unexpected(Refusal{Code::unavailable, "the profile read did not complete"});
    // The outer optional tells whether the read completed, the inner result whether the profile
    // was usable. All profile errors, from a missing file to a mismatched identity, are answered
    // with this one code.
    if (!*domains) co_return refuse(Code::renewal_profile_missing);
    if (record.issuer->provider == "http01" && !host->plain_http_listener()) {
        co_return refuse(Code::http01_listener_required);
    }

    Job job;
    job.id = new_job_id();
    job.certificate_id = record.id;
    job.status = JobStatus::running;
    job.kind = dry_run ? JobKind::renewal_dry_run : JobKind::renewal;
    job.provider = record.issuer->provider;
    job.domains = std::move(**domains);
    job.environment = record.issuer->environment;
    job.message = code_text(Code::renewing);
    job.log_directory = certbot_log_directory(*directory, job.provider, job.environment, record.id);

    // Written before the job is recorded or spawned: a start that cannot be audited is refused.
    // The actor is passed as a copy because the run takes it over below.
    auto audited = co_await host->acme_store().audit(actor, dry_run ? "acme.renew_dry_run" : "acme.renew", record.id);
    if (!audited) co_return std::unexpected(Refusal{Code::unavailable, audited.error().joined()});
    // The local `record` hides the member function of that name, hence `this->`.
    this->record(job);

    // The job is copied, since the caller gets it back below; the permit is moved, so the slot now
    // belongs to the run.
    RenewalRun run{
        host,    *directory, renewal_request(record, dry_run), record, job, std::move(actor), std::move(*permit),
        dry_run, automatic};
    const auto executor = co_await asio::this_coro::executor;
    // When the tracker does not take the job, renewal_job cannot finish it, so it is recorded as
    // failed here and does not stay listed as running.
    if (!host->task_tracker().spawn(executor, renewal_job(std::move(run)))) {
        Job cancelled = job;
        cancelled.status = JobStatus::failed;
        cancelled.message = code_text(Code::cancelled);
        this->record(cancelled);
    }
    co_return job;
}

}  // namespace acme
