#pragma once
// The shared components the application state drives, each behind the few calls the start-up,
// the update pipeline and the shutdown make on it. `Components::stand_ins()` gives the forms
// used while a component is not built (they hold no state and do nothing), and the built ones:
// the response cache (in memory only, without tasks), the request limiter, the Docker observation
// store, the ACME manager and the GeoIP loader (a failed load is logged by start-up, which goes on with an empty
// database).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "cache/cache.h"
#include "docker/generate.h"
#include "docker/manager.h"
#include "geoip/country_lookup.h"
#include "model/config/document.h"
#include "proxy/services.h"
#include "rate_limit/limiter.h"

namespace acme {
class Manager;
}

namespace admin {
class AdminAuth;
}

namespace runtime {

namespace asio = boost::asio;

// The per-client request limiter.
class Limiter {
public:
    virtual ~Limiter() = default;
    // Forgets every client.
    virtual void reset() = 0;
    // The table the proxy counts requests in; none: nothing is limited.
    virtual std::shared_ptr<rate_limit::Limiter> table() const { return nullptr; }
};

// The Docker observations at one moment, able to generate the vhosts they publish.
class DockerView {
public:
    virtual ~DockerView() = default;
    // The vhosts generated for `document`, per agent; agents whose reports cannot be published
    // are listed as skipped. Runs on the blocking pool.
    virtual base::Result<docker::Generation> generate(const config::Config& document) const = 0;
};

// The Docker agents' observations.
class Docker {
public:
    virtual ~Docker() = default;
    // A copy of the current observations.
    virtual asio::awaitable<std::shared_ptr<const DockerView>> snapshot() const = 0;
    // The store the polling and the forced refresh update; none: nothing is ever observed.
    virtual std::shared_ptr<docker::Manager> manager() const { return nullptr; }
};

// Loads the GeoIP country tables from a directory.
class GeoIpLoader {
public:
    virtual ~GeoIpLoader() = default;
    virtual base::Result<std::shared_ptr<const geoip::CountryLookup>> load(
        const std::filesystem::path& directory) const = 0;
};

// A country lookup that knows no range: country policies fail closed.
std::shared_ptr<const geoip::CountryLookup> empty_geoip();

struct Components {
    // The response cache: hot only until serve start-up starts its cold tier.
    std::shared_ptr<::cache::Cache> cache;
    std::shared_ptr<Limiter> limiter;
    std::shared_ptr<Docker> docker;
    // ACME jobs and renewal states.
    std::shared_ptr<acme::Manager> acme;
    std::shared_ptr<GeoIpLoader> geoip;
    // The proxy's backend exchange.
    std::shared_ptr<proxy::BackendStage> backend;
    // The administrator's credentials, used by the administration API only. Absent until serve
    // start-up builds it; the administration API then answers 503.
    std::shared_ptr<admin::AdminAuth> admin_auth;

    static Components stand_ins();
};

}  // namespace runtime
