#pragma once
// The process-wide state of a serving process: the published configuration and the one road
// that changes it, the shared limits and components, the cancellation token of every background
// task and their tracker. Built once by the serve start-up, before any listener is bound.
//
// Updates. `update_as` takes one of eight update permits without waiting (a ninth concurrent
// update is refused as busy), validates and compiles the new document on the blocking pool
// against the snapshot published when it started, then hands everything to a persist task that
// its caller cannot cancel. The persist task runs under `persist_lock`: it refuses the change
// when the published revision moved on, stores the document with its audit row, applies the
// side effects on the cache, the limiter and the log hub, and publishes. `reconcile_docker` and
// `reload_certificates` recompile the published document under `persist_lock` and republish it
// under the same revision without storing anything. A certificate reload also takes an update
// permit, so it queues with the updates and the shutdown waits for it.
//
// When an update reaches its persist step and the published snapshot is no longer the one it
// was compiled against but has the same revision (a reconcile or reload ran meanwhile), the
// update is compiled again against the published one before it is stored, so it never
// republishes older certificates or observations.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "acme/host.h"
#include "acme/loop.h"
#include "base/blocking_pool.h"
#include "base/cancellation.h"
#include "base/semaphore.h"
#include "base/task_tracker.h"
#include "basic_auth/limits.h"
#include "basic_auth/remembered.h"
#include "config/compile.h"
#include "config/compile_services.h"
#include "config/snapshot.h"
#include "db/store.h"
#include "diagnostics/diagnostics.h"
#include "docker/generate.h"
#include "docker/manager.h"
#include "docker/poll.h"
#include "geoip/country_lookup.h"
#include "logging/logs.h"
#include "metrics/metrics.h"
#include "model/config/envelope.h"
#include "model/config/validation_policy.h"
#include "model/prometheus/settings.h"
#include "model/settings/administration.h"
#include "model/settings/startup_locks.h"
#include "model/stream/host.h"
#include "model/tls/protocol_policy.h"
#include "model/vhost/listener.h"
#include "proxy/inflight.h"
#include "proxy/services.h"
#include "proxy/websocket/tunnels.h"
#include "runtime/components.h"
#include "runtime/snapshot_cell.h"
#include "config/update_error.h"
#include "update_check/config.h"
#include "update_check/fetch.h"
#include "update_check/status.h"
#include "transform/metrics.h"

namespace runtime {

namespace asio = boost::asio;

// The number of configuration updates in the pipeline at once.
inline constexpr std::size_t kUpdatePermits = 8;

// What the start-up hands to the state.
struct AppInit {
    db::Store store;
    std::shared_ptr<const config::Snapshot> snapshot;  // the compiled start-up configuration
    config::ValidationPolicy validation;
    std::size_t max_inflight = 256;
    // Saturated at the clock's largest duration (see base::saturating_seconds).
    std::chrono::steady_clock::duration upstream_timeout = std::chrono::seconds(120);
    std::chrono::steady_clock::duration body_idle_timeout = std::chrono::seconds(60);
    std::chrono::steady_clock::duration websocket_idle_timeout = std::chrono::seconds(300);
    config::StartupAddresses startup_addresses;
    settings::StartupLocks startup_locks;
    std::shared_ptr<const geoip::CountryLookup> geoip;
    Components components;
    // The compile services every recompilation uses, kept alive by `compile_owner`.
    std::shared_ptr<const void> compile_owner;
    config::CompileServices compile;
};

class App : public std::enable_shared_from_this<App>, public docker::PollHost, public acme::Host {
public:
    // `blocking` must outlive the state: compilations and retired snapshots run on it.
    static std::shared_ptr<App> create(AppInit init, base::BlockingPool& blocking);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The published configuration; never waits.
    std::shared_ptr<const config::Snapshot> load() const { return snapshot_->load(); }

    // Replaces the whole document when `expected` is still the published revision; on success
    // the stored and published revision is expected + 1 and the envelope holds the stored
    // document (never the Docker-generated vhosts).
    asio::awaitable<std::expected<config::Envelope, config::UpdateError>> update_as(std::string actor,
                                                                                    std::uint64_t expected,
                                                                                    config::Config document);
    // Recompiles the published document with the current Docker observations.
    asio::awaitable<std::expected<void, config::UpdateError>> reconcile_docker();
    // Polls every enabled Docker agent now and, when anything changed, reconciles; answers the
    // stored observations (ascending agent id). Creates no revision.
    asio::awaitable<std::expected<std::vector<docker::Observation>, config::UpdateError>> refresh_docker();
    // The stored Docker observations, ascending agent id.
    std::vector<docker::Observation> docker_observations() const;
    // The agents whose generated vhosts the published snapshot leaves out, with the reason,
    // ascending agent id.
    std::vector<docker::Skipped> docker_skipped() const;
    // Starts the Docker polling task on `ex`, tracked by `tasks` and stopped by `shutdown`.
    void start_docker_polling(const asio::any_io_executor& ex);
    // Recompiles the published document, which re-reads every certificate file; answers the
    // (unchanged) revision.
    asio::awaitable<std::expected<std::uint64_t, config::UpdateError>> reload_certificates();

    // Fixed at start-up.
    db::Store store;
    const config::ValidationPolicy validation;
    const config::StartupAddresses startup_addresses;
    const settings::StartupLocks startup_locks;
    // The listener bindings of the start-up snapshot: the sockets bound once for the whole run,
    // passed to every recompilation so listener ids stay stable.
    const std::vector<vhost::Listener> startup_listeners;
    // The stream hosts of the start-up configuration: the only ones relayed until the next start.
    const std::vector<stream::Host> streams;
    // One counter set per host of `streams`, enabled or not, keyed by id; never changed.
    const std::map<std::string, std::shared_ptr<stream::Metrics>, std::less<>> stream_metrics;
    const settings::Administration administration;  // `listen` is the address in force
    const std::optional<std::pair<std::string, std::string>> admin_certificate_files;
    const tls::ProtocolPolicy tls_policy;
    const prometheus::Settings prometheus;
    const std::size_t max_inflight;
    const std::chrono::steady_clock::duration upstream_timeout;
    const std::chrono::steady_clock::duration body_idle_timeout;
    const std::chrono::steady_clock::duration websocket_idle_timeout;
    const std::chrono::steady_clock::time_point started;

    // Shared limits; every one is taken without waiting by its users.
    const std::shared_ptr<base::Semaphore> basic_auth_permits;
    // The Basic-auth lockout table and the successes remembered for the current revision.
    const std::shared_ptr<basic_auth::Limits> basic_auth_limits;
    const std::shared_ptr<basic_auth::Remembered> basic_auth_remembered;
    const std::shared_ptr<base::Semaphore> event_viewers;
    const std::shared_ptr<base::Semaphore> certificate_uploads;
    // One permit per admitted proxy exchange.
    const std::shared_ptr<proxy::InflightLimit> inflight;
    const std::shared_ptr<base::Semaphore> update_permits;
    // Serialises every publication (one permit).
    const std::shared_ptr<base::Semaphore> persist_lock;

    // The process counters (the front end counts its connections there too) and the log hub.
    const std::shared_ptr<metrics::Metrics> metrics;
    const std::shared_ptr<logging::Logs> logs;
    const std::shared_ptr<const geoip::CountryLookup> geoip;
    const Components components;

    // The token of all background work, cancelled by the shutdown; the tracker of the tasks the
    // state starts itself.
    const base::CancellationToken shutdown;
    const base::TaskTracker tasks;
    // The open WebSocket tunnels, listed and cut by the administration API.
    const std::shared_ptr<proxy::websocket::TunnelRegistry> tunnels =
        std::make_shared<proxy::websocket::TunnelRegistry>();
    // What the body transformation did, for the whole run (never reset).
    const std::shared_ptr<transform::Metrics> transform_metrics = std::make_shared<transform::Metrics>();
    // The host and process figures, refreshed by their own sampler until the shutdown.
    const std::shared_ptr<diagnostics::Diagnostics> diagnostics;
    // The release check's status, written by its task only.
    const std::shared_ptr<update_check::SharedStatus> update_status = std::make_shared<update_check::SharedStatus>();

    // Records the release-check settings in `update_status` and starts the checker on `ex`,
    // tracked by `tasks` and stopped by `shutdown`. `options` are for tests.
    void start_update_check(const asio::any_io_executor& ex, update_check::Config config,
                            update_check::FetchOptions options = {});

    base::BlockingPool& blocking() const { return blocking_; }

    // docker::PollHost
    docker::Settings docker_settings() const override;
    asio::awaitable<base::Status> reconcile_observations() override;

    // Starts the ACME renewal loop on `ex`, tracked by `tasks` and stopped by `shutdown`.
    void start_renewal_loop(const asio::any_io_executor& ex, acme::LoopTiming timing = {});

    // acme::Host
    std::shared_ptr<const config::Snapshot> published() const override { return load(); }
    const std::optional<std::filesystem::path>& certificate_directory() const override {
        return validation.certificate_dir;
    }
    const db::Store& acme_store() const override { return store; }
    bool plain_http_listener() const override;
    base::BlockingPool& blocking_pool() const override { return blocking_; }
    base::CancellationToken shutdown_token() const override { return shutdown; }
    const base::TaskTracker& task_tracker() const override { return tasks; }
    const std::shared_ptr<acme::Manager>& acme_manager() const override { return components.acme; }
    asio::awaitable<std::expected<config::Config, config::UpdateError>> publish_as(std::string actor,
                                                                                   std::uint64_t expected,
                                                                                   config::Config document) override;

    // Internal: the state a persist task carries.
    struct Pending;

private:
    App(AppInit&& init, base::BlockingPool& blocking);

    asio::awaitable<std::expected<std::shared_ptr<const config::Snapshot>, config::UpdateError>> recompile_published(
        const char* task_failed);
    static asio::awaitable<std::expected<config::Envelope, config::UpdateError>> persist(
        std::shared_ptr<App> self, std::shared_ptr<Pending> pending);

    // Publishes `next` with the Docker agents its generated vhosts leave out (under
    // `persist_lock`).
    void publish(std::shared_ptr<const config::Snapshot> next, std::vector<docker::Skipped> skipped);
    docker::Fetch docker_fetch() const;

    base::BlockingPool& blocking_;
    mutable std::mutex docker_skipped_mutex_;
    std::vector<docker::Skipped> docker_skipped_;
    std::shared_ptr<const void> compile_owner_;
    const config::CompileServices compile_;
    std::unique_ptr<SnapshotCell> snapshot_;
};

// What the proxy pipeline reads of the state; the router built from it keeps the state alive.
proxy::Services proxy_services(const std::shared_ptr<App>& app);

// The administration section as the state keeps it: `listen` is the address in force; when
// `certificate_id` names a certificate of `tls`, its hosts join `allowed_hosts` (sorted, each
// once) and its files are answered too.
std::pair<settings::Administration, std::optional<std::pair<std::string, std::string>>> effective_administration(
    const config::Config& document, const net::SocketAddress& admin_listen);

}  // namespace runtime
