#pragma once
// The one piece of shared state of the ACME automation: the job slot that lets one job (an
// issuance or a renewal) run at a time, the latest job, and the renewal state of every managed
// certificate. Its locks are held only to copy or replace a value, never across a wait and
// never together; copies handed out never see later changes.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "acme/host.h"
#include "acme/issue_request.h"
#include "acme/job.h"
#include "acme/worker.h"
#include "base/semaphore.h"
#include "db/records.h"
#include "db/store.h"

namespace acme {

namespace asio = boost::asio;

using RenewalState = db::CertificateRenewal;
using Renewals = db::CertificateRenewals;

// The most renewal states restored and saved.
inline constexpr std::size_t kMaxRenewalStates = 64;

struct ManagerOptions {
    // The adapter run for a certificate directory; none: no interpreter. Default: python3 with
    // the embedded adapter.
    std::function<std::optional<WorkerCommand>(const std::filesystem::path&)> command;
};

class Manager {
public:
    explicit Manager(ManagerOptions options = {});

    // A copy of the latest job; none before the first job of the process.
    std::optional<Job> view() const;
    // A copy of the renewal map.
    Renewals renewal_view() const;
    // The first 64 entries with a valid certificate id become the whole map.
    void restore_renewals(Renewals renewals);
    // Saves a copy of the map; a failure is logged only.
    asio::awaitable<void> persist(const db::Store& store) const;
    // Runs `change` on the map under its lock.
    void update_renewals(const std::function<void(Renewals&)>& change);

    // Starts an issuance from the request body; the running job or the refusal.
    asio::awaitable<std::expected<Job, Refusal>> start(std::shared_ptr<Host> host, std::string actor,
                                                       IssueRequest body);
    // Starts a renewal (or a dry run) of a configured certificate; the running job or the refusal.
    asio::awaitable<std::expected<Job, Refusal>> renew(std::shared_ptr<Host> host, std::string certificate_id,
                                                       bool dry_run, bool automatic, std::string actor);

    // For the job starters: the job slot (taken without waiting), the latest-job record and the
    // adapter command.
    std::optional<base::Semaphore::Permit> take_job_permit();
    void record(const Job& job);
    std::optional<WorkerCommand> command(const std::filesystem::path& directory) const;

private:
    ManagerOptions options_;
    const std::shared_ptr<base::Semaphore> job_permits_ = base::Semaphore::create(1);
    mutable std::mutex job_mutex_;
    std::optional<Job> latest_;
    mutable std::mutex renewals_mutex_;
    Renewals renewals_;
};

}  // namespace acme
