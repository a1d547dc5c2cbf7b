// Stage 1 of serve: option checks, the data directory, the store, the stored configuration and
// its first compilation, and the application state.

#include <algorithm>
#include <limits>
#include <thread>

#include "acme/manager.h"
#include "admin/credentials.h"
#include "balance/builder.h"
#include "base/deadline.h"
#include "base/logging.h"
#include "config/compile.h"
#include "db/store.h"
#include "main/serve_option_checks.h"
#include "main/serve_stages.h"
#include "metrics/metrics.h"
#include "model/config/country_rules.h"
#include "model/config/demo.h"
#include "model/pages/page.h"
#include "runtime/cache_revision.h"
#include "tls/compile.h"
#include "tls/generate.h"
#include "tls/system_roots.h"
#include "upstream/builder.h"
#include "main/open_store.h"

namespace cli {

namespace fs = std::filesystem;

bool is_loopback(const net::SocketAddress& address) {
    const auto& ip = address.ip;
    if (ip.is_v4()) return ip.is_loopback();
    return ip == net::IpAddress::v6({0, 0, 0, 0, 0, 0, 0, 1});
}

base::Result<bool> validate_admin_binding(const net::SocketAddress& address, bool admin_tls, bool allow_remote_admin) {
    const bool remote = !is_loopback(address);
    if (admin_tls || allow_remote_admin || !remote) return remote;
    return base::fail("remote plain-HTTP administration requires --allow-remote-admin");
}

config::Config seed_document(const ServeOptions& options, const settings::Listeners& startup_listeners) {
    if (options.demo) {
        config::Config document = config::demo_config(options.demo_listen);
        document.listeners = startup_listeners;
        std::vector<std::string> ids;
        for (const auto& listener : startup_listeners.endpoints) ids.push_back(listener.id);
        for (auto& vhost : document.vhosts) vhost.frontend.listener_ids = ids;
        return document;
    }
    config::Config document = config::Config::default_document();
    document.listeners = startup_listeners;
    pages::Page welcome;
    welcome.kind = pages::Kind::welcome;
    document.pages.direct_ip = welcome;
    document.pages.unknown_host = welcome;
    return document;
}

namespace {

// The services of every compilation in the serving process. Backend clients keep idle
// connections per worker thread; there are never more workers than hardware threads.
struct ServeCompileServices {
    upstream::Builder upstream{std::max(1u, std::thread::hardware_concurrency())};
    balance::Builder pools;
    tls::Builder tls;
    metrics::Builder metrics;

    config::CompileServices services() const { return {&upstream, &pools, &metrics, &tls}; }
};

}  // namespace

namespace {

// What start-up holds of the data directory, kept by the caller also when start-up fails.
struct DataDirectory {
    base::files::DirectoryLock lock;
    base::files::DatabaseFile database_file = base::files::DatabaseFile::found;
};

// Start-up up to the application state; the lock and the store file's origin go to `directory`.
asio::awaitable<base::Result<Started>> start_up_steps(const fs::path& data_dir, const net::SocketAddress& admin_listen,
                                                      const ServeOptions& options, const settings::StartupLocks& locks,
                                                      runtime::Components components, base::BlockingPool& pool,
                                                      DataDirectory& directory) {
    // 1. Options, before anything touches the data directory.
    if (auto checked = check_serve_options(admin_listen, options); !checked) co_return std::unexpected(checked.error());

    // 2. The data directory and its lock.
    Started started;
    if (auto prepared = base::files::prepare_directory(data_dir); !prepared)
        co_return std::unexpected(prepared.error());
    auto lock = base::files::lock_directory(data_dir);
    if (!lock) co_return std::unexpected(std::move(lock.error()));
    directory.lock = std::move(*lock);
    const fs::path database = data_dir / "config.sqlite3";
    auto prepared = base::files::prepare_database(database);
    if (!prepared) co_return std::unexpected(prepared.error());
    directory.database_file = *prepared;
    started.database_file = *prepared;

    // 3.-5. The store, seeded only when its file is new.
    const auto startup_listeners = settings::Listeners::from_startup(options.proxy_listen, options.tls_listen);
    auto opened = co_await open_store(pool, database, seed_document(options, startup_listeners).serialize(), *prepared);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    db::Store store = std::move(*opened);

    // 6. The stored configuration, never rewritten by start-up.
    auto stored = co_await store.load_configuration();
    if (!stored) {
        co_return std::unexpected(
            std::move(stored.error()).context("cannot read the stored configuration from {}", database.native()));
    }
    if (stored->document.size() > config::kMaxDocumentBytes)
        co_return base::fail("stored configuration exceeds size limit");
    if (stored->revision < 0) {
        co_return base::fail("stored configuration revision {} is outside 0..{}", stored->revision,
                             std::numeric_limits<std::int64_t>::max());
    }
    auto read = config::Config::deserialize(stored->document);
    if (!read) {
        co_return std::unexpected(
            base::Error(read.error().text()).context("invalid stored configuration; database was not reset"));
    }
    config::Config document = std::move(*read);

    // 7. Listeners fixed at start-up.
    locks.ensure_config(document);
    if (auto valid = locks.validate(document, admin_listen); !valid) {
        co_return std::unexpected(
            std::move(valid.error())
                .context("stored configuration conflicts with a listener fixed by systemd/startup"));
    }

    // 8.-9. The administration address in force.
    started.admin_address = document.administration.listen.value_or(admin_listen);
    auto remote =
        validate_admin_binding(started.admin_address, document.administration.tls, options.allow_remote_admin);
    if (!remote) co_return std::unexpected(std::move(remote.error()));
    started.remote_admin = *remote;
    const auto admin_port = started.admin_address.port;
    if (admin_port == options.proxy_listen.port || (options.tls_listen && options.tls_listen->port == admin_port) ||
        (options.demo && options.demo_listen.port == admin_port)) {
        co_return base::fail("active administration port conflicts with another startup listener");
    }

    // 10. The listeners section on its own.
    if (auto valid = document.listeners.validate(started.admin_address); !valid)
        co_return std::unexpected(valid.error());

    // 12. First compilation.
    config::ValidationPolicy policy;
    policy.certificate_dir = data_dir / "certs";
    policy.proxy_listen = options.proxy_listen;
    policy.admin_listen = started.admin_address;
    policy.tls_listen = options.tls_listen;
    const config::StartupAddresses addresses{options.proxy_listen, options.tls_listen};

    // 11. The default certificate pair.
    auto make_default = [certs = *policy.certificate_dir] { return tls::initialize_default(certs); };
    if (auto made = co_await pool.run(std::move(make_default)); !made) co_return std::unexpected(made.error());

    // The system's trusted certificates, read here once for every verifying client (backends, the
    // release check, log pushes): no client built later reads them on a worker. A failure shows
    // when a client needs them.
    auto read_roots = [] { (void)tls::load_system_roots(); };
    co_await pool.run(std::move(read_roots));

    auto services = std::make_shared<const ServeCompileServices>();
    auto compile = [document = std::move(document), revision = stored->revision, policy, addresses,
                    services]() mutable {
        return config::compile_with_active(std::move(document), revision, policy, addresses, nullptr, {},
                                           services->services());
    };
    auto compiled = co_await pool.run(std::move(compile));
    if (!compiled) {
        co_return std::unexpected(
            std::move(compiled.error()).context("stored configuration is invalid; no automatic reset was performed"));
    }

    // 13. The administration listener's TLS configuration.
    settings::Administration administration = (*compiled)->config->administration;
    administration.listen = started.admin_address;
    auto compile_admin = [section = (*compiled)->config->tls, administration, certs = policy.certificate_dir] {
        return tls::compile_admin(section, administration, certs);
    };
    auto admin_tls = co_await pool.run(std::move(compile_admin));
    if (!admin_tls) co_return std::unexpected(std::move(admin_tls.error()));
    if (*admin_tls) started.admin_tls = std::move(**admin_tls);

    // 14. The administrator.
    auto admin = co_await store.admin_record();
    if (!admin) co_return std::unexpected(std::move(admin.error()));
    started.admin_missing = !admin->has_value();
    auto credentials = co_await admin::Credentials::create(store, data_dir, pool);
    if (!credentials) co_return std::unexpected(std::move(credentials.error()));
    if (!started.admin_missing) co_await (*credentials)->remove_bootstrap_files();
    components.admin_auth = std::move(*credentials);

    // 17. Renewal states of an earlier run.
    auto renewals = co_await store.load_certificate_renewals();
    if (!renewals) co_return std::unexpected(std::move(renewals.error()));

    // 18. GeoIP tables; without them country policies fail closed, which only matters (and is
    // only worth a warning) when a rule asks for countries.
    auto geoip = components.geoip->load(data_dir / "geoip");
    if (!geoip) {
        if (config::uses_country_rules(*(*compiled)->config)) {
            base::logging::get("zel_gate")
                ->warn("GeoIP country database unavailable; country allow lists fail closed error={}",
                       geoip.error().joined());
        } else {
            base::logging::get("zel_gate")
                ->debug("GeoIP country database unavailable error={}", geoip.error().joined());
        }
        geoip = runtime::empty_geoip();
    }

    // 19.-20. The application state.
    runtime::AppInit init{.store = std::move(store),
                          .snapshot = std::move(*compiled),
                          .validation = std::move(policy),
                          .max_inflight = options.max_inflight,
                          .upstream_timeout = base::saturating_seconds(options.upstream_timeout_secs),
                          .body_idle_timeout = base::saturating_seconds(options.body_idle_timeout_secs),
                          .websocket_idle_timeout = base::saturating_seconds(options.websocket_idle_timeout_secs),
                          .startup_addresses = addresses,
                          .startup_locks = locks,
                          .geoip = std::move(*geoip),
                          .components = std::move(components),
                          .compile_owner = services,
                          .compile = services->services()};
    const std::uint64_t cache_revision = runtime::cache_revision(*init.snapshot->config);
    // Nothing else holds the start-up snapshot yet.
    std::const_pointer_cast<config::Snapshot>(init.snapshot)->cache_revision = cache_revision;
    ::cache::Settings cache_settings = init.snapshot->config->cache;
    started.app = runtime::App::create(std::move(init), pool);
    started.app->components.acme->restore_renewals(std::move(*renewals));

    // 21. The response cache: its cold tier is loaded before any listener is bound.
    co_await started.app->components.cache->start(cache_revision, data_dir, std::move(cache_settings),
                                                  started.app->shutdown, pool);
    co_return started;
}

}  // namespace

asio::awaitable<base::Result<Started>> start_up(const fs::path& data_dir, const net::SocketAddress& admin_listen,
                                                const ServeOptions& options, const settings::StartupLocks& locks,
                                                runtime::Components components, base::BlockingPool& pool) {
    DataDirectory directory;
    auto started =
        co_await start_up_steps(data_dir, admin_listen, options, locks, std::move(components), pool, directory);
    if (started) {
        started->lock = std::move(directory.lock);
        co_return started;
    }
    // Everything start-up built is gone by now, the store's connections included; the directory
    // lock is still held.
    if (directory.database_file == base::files::DatabaseFile::created) forget_new_store(data_dir);
    co_return started;
}

void forget_new_store(const fs::path& data_dir) {
    const fs::path database = data_dir / "config.sqlite3";
    if (auto removed = base::files::remove_database(database); !removed) {
        base::logging::get("zel_gate")
            ->warn("the store created by this failed start could not be removed error={}", removed.error().joined());
    }
}

}  // namespace cli
