/*
 * Guards the latest job and the renewal map with separate mutexes and hands out the single job
 * permit. A starter takes the permit and then publishes its job through record. Renewal changes
 * stay in memory until persist saves the whole map.
 */
#include "acme/manager.h"

#include "acme/adapter_text.h"
#include "base/logging.h"

namespace acme {

Manager::Manager(ManagerOptions options) : options_(std::move(options)) {
    if (!options_.command) {
        options_.command = [](const std::filesystem::path& directory) {
            return adapter_command(directory, adapter_text());
        };
    }
}

std::optional<Job> Manager::view() const {
    std::lock_guard lock(job_mutex_);
    return latest_;
}

void Manager::record(const Job& job) {
    // The copy is made before locking and the replaced job is destroyed after unlocking, so the
    // lock covers just two moves.
    Job copy = job;
    std::optional<Job> previous;
    {
        std::lock_guard lock(job_mutex_);
        previous = std::exchange(latest_, std::move(copy));
    }
}

std::optional<base::Semaphore::Permit> Manager::take_job_permit() { return job_permits_->try_acquire(); }

std::optional<WorkerCommand> Manager::command(const std::filesystem::path& directory) const {
    return options_.command(directory);
}

Renewals Manager::renewal_view() const {
    std::lock_guard lock(renewals_mutex_);
    return renewals_;
}

void Manager::restore_renewals(Renewals renewals) {
    Renewals kept;
    for (auto& [id, state] : renewals) {
        // The limit counts accepted entries: of 70 with 10 invalid ids, 60 are kept.
        if (kept.size() == kMaxRenewalStates) break;
        if (valid_certificate_id(id)) kept.emplace(id, std::move(state));
    }
    std::lock_guard lock(renewals_mutex_);
    renewals_ = std::move(kept);
}

// `change` must not call renewal_view or update_renewals: the mutex is not recursive and would
// deadlock.
void Manager::update_renewals(const std::function<void(Renewals&)>& change) {
    std::lock_guard lock(renewals_mutex_);
    change(renewals_);
}

asio::awaitable<void> Manager::persist(const db::Store& store) const {
    auto saved = co_await store.replace_certificate_renewals(renewal_view());
    if (!saved) {
        base::logging::get("zel_gate::acme")
            ->warn("certificate renewal observation could not be saved to SQLite error={}", saved.error().joined());
    }
}

}  // namespace acme
