#pragma once
// The shared components the application state drives, each behind the few calls the start-up,
// the update pipeline and the shutdown make on it. `Components::stand_ins()` gives the forms
// used while a component is not built: they hold no state and do nothing, except that the
// GeoIP load fails (start-up logs it and goes on with an empty database).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "db/records.h"
#include "geoip/country_lookup.h"
#include "model/cache/settings.h"
#include "model/config/document.h"
#include "model/logging/settings.h"
#include "proxy/services.h"

namespace runtime {

namespace asio = boost::asio;

// The response cache.
class Cache {
public:
    virtual ~Cache() = default;
    // Drops every object and keys new ones by `revision`.
    virtual void purge(std::uint64_t revision) = 0;
    // Takes the document's `cache` section.
    virtual void configure(::cache::Settings settings) = 0;
    // Shutdown flushes: moves hot objects to the cold tier when the settings ask for it (or,
    // before a managed update, always). Answer the number of objects moved.
    virtual asio::awaitable<std::size_t> flush_hot_to_cold() = 0;
    virtual asio::awaitable<std::size_t> flush_hot_to_cold_for_update() = 0;
};

// The per-client request limiter.
class Limiter {
public:
    virtual ~Limiter() = default;
    // Forgets every client.
    virtual void reset() = 0;
};

// The access-log hub and its sinks.
class Logs {
public:
    virtual ~Logs() = default;
    virtual void configure(::logging::Settings settings) = 0;
};

// The Docker observations at one moment, able to extend a document with the vhosts they generate.
class DockerView {
public:
    virtual ~DockerView() = default;
    // The document with the generated vhosts appended after its own. Runs on the blocking pool.
    virtual base::Result<config::Config> effective_config(config::Config document) const = 0;
};

// The Docker agents' observations.
class Docker {
public:
    virtual ~Docker() = default;
    // A copy of the current observations.
    virtual asio::awaitable<std::shared_ptr<const DockerView>> snapshot() const = 0;
};

// ACME jobs and renewals.
class Acme {
public:
    virtual ~Acme() = default;
    // The renewal states stored by an earlier run.
    virtual void restore_renewals(db::CertificateRenewals renewals) = 0;
};

// Loads the GeoIP country tables from a directory.
class GeoIpLoader {
public:
    virtual ~GeoIpLoader() = default;
    virtual base::Result<std::shared_ptr<const geoip::CountryLookup>> load(const std::filesystem::path& directory) const = 0;
};

// A country lookup that knows no range: country policies fail closed.
std::shared_ptr<const geoip::CountryLookup> empty_geoip();

struct Components {
    std::shared_ptr<Cache> cache;
    std::shared_ptr<Limiter> limiter;
    std::shared_ptr<Logs> logs;
    std::shared_ptr<Docker> docker;
    std::shared_ptr<Acme> acme;
    std::shared_ptr<GeoIpLoader> geoip;
    // The proxy's backend exchange; the stand-in answers every routed request as a backend
    // connection failure (503).
    std::shared_ptr<proxy::BackendStage> backend;

    static Components stand_ins();
};

}  // namespace runtime
