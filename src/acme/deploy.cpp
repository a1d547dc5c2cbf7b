#include "acme/deploy.h"

#include "acme/output.h"
#include "base/logging.h"
#include "tls/store.h"

namespace acme {

namespace {

std::shared_ptr<spdlog::logger> acme_log() { return base::logging::get("zel_gate::acme"); }

const tls::Certificate* find_record(const config::Config& document, std::string_view id) {
    for (const auto& record : document.tls.certificates) {
        if (record.id == id) return &record;
    }
    return nullptr;
}

// The pair the renewed record named goes once no published record names either file.
asio::awaitable<void> remove_previous_pair(std::shared_ptr<Host> host, std::filesystem::path directory,
                                           const config::Config& published, const tls::Certificate& previous) {
    if (!previous.cert_file.starts_with("acme-") || !previous.key_file.starts_with("acme-")) co_return;
    for (const auto& record : published.tls.certificates) {
        if (record.cert_file == previous.cert_file || record.key_file == previous.key_file) co_return;
    }
    auto remove = [directory = std::move(directory), cert_file = previous.cert_file,
                   key_file = previous.key_file]() -> std::optional<base::Status> {
        try {
            return tls::remove_acme_pair(directory, cert_file, key_file);
        } catch (...) {
            return std::nullopt;
        }
    };
    auto removed = co_await host->blocking_pool().run(std::move(remove));
    if (!removed) {
        acme_log()->warn("previous ACME certificate cleanup task failed");
    } else if (!*removed) {
        acme_log()->warn("previous ACME certificate cleanup failed cleanup_error={}", removed->error().joined());
    }
}

}  // namespace

asio::awaitable<std::expected<void, Code>> deploy_renewal(std::shared_ptr<Host> host, tls::Certificate started,
                                                          boost::json::value reply, bool automatic) {
    using Failure = std::unexpected<Code>;
    auto output = read_output(reply);
    if (!output) co_return Failure(Code::invalid_worker_response);
    if (output->certificate_id != started.id || !started.issuer || output->provider != started.issuer->provider ||
        output->environment != started.issuer->environment) {
        co_return Failure(Code::renewal_profile_mismatch);
    }
    const auto& directory = host->certificate_directory();
    if (!directory) co_return Failure(Code::no_certificate_directory);
    auto validate = [directory = *directory, output = *output]() -> std::optional<base::Result<tls::Certificate>> {
        try {
            return tls::validate_acme(directory, output.certificate_id, output.cert_file, output.key_file,
                                      output.domains);
        } catch (...) {
            return std::nullopt;
        }
    };
    auto validated = co_await host->blocking_pool().run(std::move(validate));
    if (!validated) co_return Failure(Code::validation_worker_failed);
    if (!*validated) co_return Failure(Code::certificate_validation_failed);
    const tls::Certificate staged = std::move(**validated);

    for (int attempt = 1;; ++attempt) {
        const auto snapshot = host->published();
        const tls::Certificate* current = find_record(*snapshot->config, started.id);
        if (!current || current->cert_file != started.cert_file || current->key_file != started.key_file ||
            !current->issuer || current->issuer->provider != started.issuer->provider ||
            current->issuer->environment != started.issuer->environment ||
            (automatic && !current->issuer->auto_renew)) {
            co_return Failure(Code::configuration_changed);
        }
        tls::Certificate deployed = staged;
        deployed.hosts = current->hosts;
        deployed.issuer = current->issuer;
        config::Config document = *snapshot->config;
        for (auto& record : document.tls.certificates) {
            if (record.id == started.id) {
                record = std::move(deployed);
                break;
            }
        }
        auto published = co_await host->publish_as(std::string(kRenewalActor),
                                                   static_cast<std::uint64_t>(snapshot->revision), std::move(document));
        if (published) {
            co_await remove_previous_pair(host, *directory, *published, started);
            co_return std::expected<void, Code>{};
        }
        if (published.error().kind != config::UpdateErrorKind::conflict) co_return Failure(Code::deployment_failed);
        if (attempt == 3) co_return Failure(Code::configuration_changed);
    }
}

}  // namespace acme
