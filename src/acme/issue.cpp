// Issuance: the start's checks, the job slot, the audit rows and the issue job, which runs the
// adapter, validates the staged pair and ends "ready" with the certificate record to import.

#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include "acme/manager.h"
#include "acme/profile.h"
#include "acme/output.h"
#include "model/config/host_names.h"
#include "net/address.h"
#include "tls/store.h"

namespace acme {

namespace json = boost::json;

namespace {

// Outcome of the issue job's work: the record to import or a failure code.
asio::awaitable<std::expected<tls::Certificate, std::string>> execute(std::shared_ptr<Host> host,
                                                                      std::filesystem::path directory,
                                                                      base::SecretBuffer request) {
    auto& manager = *host->acme_manager();
    // The command can be none (no interpreter) and is passed on as it is, so that case is left to
    // the worker. The worker's error text travels unchanged into the job's message.
    auto printed = co_await worker(manager.command(directory), host->shutdown_token(), std::move(request));
    if (!printed) co_return std::unexpected(std::move(printed.error()));
    // Reading comes before any file access: the two file names must have passed read_output's
    // check before they are used with `directory`.
    auto output = read_output(*printed);
    if (!output) co_return std::unexpected(code_text(Code::invalid_worker_response));
    // The check runs on the blocking pool, so it captures copies of the directory and output. Its
    // result has two layers: nullopt means an exception was caught, an inner error means the pair
    // was rejected. They become validation_worker_failed and certificate_validation_failed below.
    auto validate = [directory, output = *output]() -> std::optional<base::Result<tls::Certificate>> {
        try {
            auto record =
                tls::validate_acme(directory, output.certificate_id, output.cert_file, output.key_file, output.domains);
            if (!record) {
                // A rejected pair is never imported, so both of its files are removed from the
                // certificate directory.
                remove_staged(directory, output.cert_file);
                remove_staged(directory, output.key_file);
                return base::Result<tls::Certificate>(std::unexpected(std::move(record.error())));
            }
            // The third value sets auto_renew: once this record is in the configuration,
            // renewal_pass considers it for renewal.
            record->issuer = tls::Issuer{output.provider, output.environment, true};
            return record;
        } catch (...) {
            return std::nullopt;
        }
    };
    auto validated = co_await host->blocking_pool().run(std::move(validate));
    if (!validated) co_return std::unexpected(code_text(Code::validation_worker_failed));
    if (!*validated) co_return std::unexpected(code_text(Code::certificate_validation_failed));
    co_return std::move(**validated);
}

// Takes its arguments by value because the task outlives the call to start that spawned it. The
// permit travels along and keeps the job slot taken until the outcome is recorded.
asio::awaitable<void> issue_job(std::shared_ptr<Host> host, std::filesystem::path directory, base::SecretBuffer request,
                                Job job, std::string actor, base::Semaphore::Permit permit) {
    auto result = co_await execute(host, std::move(directory), std::move(request));
    if (result) {
        job.status = JobStatus::ready;
        job.message = code_text(Code::ready_to_import);
        job.certificate = std::move(*result);
    } else {
        job.status = JobStatus::failed;
        job.message = std::move(result.error());
    }
    (void)co_await host->acme_store().audit(actor, "acme.result", job.id + " " + std::string(name(job.status)));
    // Record before releasing the permit. In the other order a new start could take the slot and
    // record its running job, which this older outcome would then overwrite.
    host->acme_manager()->record(job);
    permit.release();
}

bool looks_like_ip(std::string_view name) { return net::parse_ip_address(name).has_value(); }

}  // namespace

// Checks run from cheap to binding: the body is examined first, then the job slot is taken, the
// request text written, the audit row added and the job spawned. The first failing check decides
// the refusal.
asio::awaitable<std::expected<Job, Refusal>> Manager::start(std::shared_ptr<Host> host, std::string actor,
                                                            IssueRequest body) {
    const auto refuse = [](Code code) { return std::expected<Job, Refusal>(std::unexpected(Refusal{code, {}})); };
    const auto& directory = host->certificate_directory();
    if (!directory) co_return refuse(Code::no_certificate_directory);

    // A body that is not an object leaves `id` null and is refused as invalid_id. Past that test
    // `request` is not null, which the two lambdas below rely on.
    const json::object* request = body.value().if_object();
    const json::value* id = request ? request->if_contains("certificate_id") : nullptr;
    if (!id || !id->is_string() || !valid_certificate_id(id->get_string())) co_return refuse(Code::invalid_id);

    // A member of the wrong type counts as missing: "provider": 5 selects rfc2136. An empty string
    // is kept and fails the later comparison.
    const auto text_or = [&](std::string_view member, std::string_view fallback) -> std::string {
        const json::value* value = request->if_contains(member);
        return value && value->is_string() ? std::string(value->get_string()) : std::string(fallback);
    };
    // Consent needs a JSON true; the string "true" or the number 1 does not count.
    const auto is_true = [&](std::string_view member) {
        const json::value* value = request->if_contains(member);
        return value && value->is_bool() && value->get_bool();
    };
    const std::string environment = text_or("environment", "staging");
    // Staging needs agree_tos, production needs confirm_production as well. An unknown environment
    // gets the same refusal.
    if ((environment != "staging" && environment != "production") || !is_true("agree_tos") ||
        (environment == "production" && !is_true("confirm_production"))) {
        co_return refuse(Code::consent_required);
    }
    const std::string provider = text_or("provider", "rfc2136");
    if (provider != "ovh" && provider != "http01" && provider != "rfc2136" && provider != "cloudflare") {
        co_return refuse(Code::invalid_provider);
    }
    const json::value* names = request->if_contains("domains");
    if (!names || !names->is_array() || names->get_array().empty() || names->get_array().size() > 16) {
        co_return refuse(Code::invalid_domains);
    }
    std::vector<std::string> domains;
    for (const json::value& entry : names->get_array()) {
        if (!entry.is_string()) co_return refuse(Code::invalid_domain);
        std::string_view name = entry.get_string();
        // The wildcard label is cut off before normalizing, so "*.example.com" is checked and
        // listed in the job as "example.com". The adapter still receives the original spelling,
        // because its text is written from `body`.
        const bool wildcard = name.size() >= 2 && name.starts_with("*.");
        // ACME does not allow wildcard names to be proven over HTTP-01, so this fails before an
        // adapter run is spent on it.
        if (provider == "http01" && wildcard) co_return refuse(Code::http01_no_wildcard);
        if (wildcard) name.remove_prefix(2);
        auto normalized = config::normalize_host(name);
        if (!normalized) co_return refuse(Code::invalid_domain);
        // "localhost" fails for want of a dot. An IPv4 address has dots, so it needs the separate
        // test.
        if (normalized->find('.') == std::string::npos || looks_like_ip(*normalized)) {
            co_return refuse(Code::dns_names_only);
        }
        domains.push_back(std::move(*normalized));
    }
    if (provider == "http01" && !host->plain_http_listener()) co_return refuse(Code::http01_listener_required);

    // Taken without waiting and after the body checks, so a malformed request gets its own refusal
    // even while another job runs.
    auto permit = take_job_permit();
    if (!permit) co_return refuse(Code::job_busy);

    base::SecretBuffer text;
    // The text must be written before the credentials are wiped, or the adapter would receive
    // zeros in their place.
    if (!body.write_sorted(text)) {
        co_return std::unexpected(Refusal{Code::unavailable, "the issue request could not be written as JSON"});
    }
    body.wipe_credentials();
    // The limit applies to the compact rewritten text, so white space in the original body does
    // not count. Checking after the wipe means an oversized request has had its credential members
    // overwritten too.
    if (text.size() > kMaxRequestBytes) co_return refuse(Code::request_too_large);

    Job job;
    // `id` still points into `body`; the wipe leaves certificate_id untouched.
    job.certificate_id = std::string(id->get_string());
    job.log_directory = certbot_log_directory(*directory, provider, environment, job.certificate_id);
    job.id = new_job_id();
    job.status = JobStatus::running;
    job.kind = JobKind::issue;
    job.provider = provider;
    job.domains = std::move(domains);
    job.environment = environment;
    job.message = code_text(Code::working);

    // Without this audit row no job starts and the latest job stays as it was. The later result
    // row is different: its failure is ignored, as the work is already done.
    auto audited = co_await host->acme_store().audit(actor, "acme.issue", job.id);
    if (!audited) co_return std::unexpected(Refusal{Code::unavailable, audited.error().joined()});
    // Recorded before spawning, so that a job that ends quickly cannot have its outcome
    // overwritten by this running state.
    record(job);
    const auto executor = co_await asio::this_coro::executor;
    if (!host->task_tracker().spawn(executor,
                                    issue_job(host, *directory, std::move(text), job, actor, std::move(*permit)))) {
        // The shutdown began: the job never runs.
        Job cancelled = job;
        cancelled.status = JobStatus::failed;
        cancelled.message = code_text(Code::cancelled);
        record(cancelled);
    }
    // The caller gets a snapshot taken at the start; the outcome is published through record and
    // read with Manager::view.
    co_return job;
}

}  // namespace acme
