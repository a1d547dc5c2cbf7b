/*
 * Supplies the concrete limiter, Docker, GeoIP and empty-lookup classes behind the runtime
 * interfaces, and puts them together with the cache, the ACME manager and the backend stage into
 * one bundle. The classes stay private to this unit, so callers reach them through the base types.
 * The limiter and the Docker adapter each own the object they also hand out, so work done through
 * the interface and through that object acts on the same state.
 */
#include "runtime/components.h"

#include <algorithm>
#include <mutex>

#include "acme/manager.h"
#include "geoip/database.h"
#include "proxy/backend_stage.h"

namespace runtime {

namespace {

class RequestLimiter final : public Limiter {
public:
    void reset() override { table_->reset(); }
    std::shared_ptr<rate_limit::Limiter> table() const override { return table_; }

private:
    // Created with the limiter and not replaced afterwards, so a pointer taken from table() stays
    // the table that reset() clears.
    std::shared_ptr<rate_limit::Limiter> table_ = std::make_shared<rate_limit::Limiter>();
};

// The observations of the agents as the manager holds them.
class ObservedView final : public DockerView {
public:
    explicit ObservedView(docker::Observations observations) : observations_(std::move(observations)) {}
    base::Result<docker::Generation> generate(const config::Config& document) const override {
        return docker::generate(document, observations_);
    }

private:
    docker::Observations observations_;
};

class DockerObservations final : public Docker {
public:
    asio::awaitable<std::shared_ptr<const DockerView>> snapshot() const override {
        co_return std::make_shared<ObservedView>(manager_->snapshot());
    }
    std::shared_ptr<docker::Manager> manager() const override { return manager_; }

private:
    std::shared_ptr<docker::Manager> manager_ = std::make_shared<docker::Manager>();
};

class GeoIpFiles final : public GeoIpLoader {
public:
    base::Result<std::shared_ptr<const geoip::CountryLookup>> load(
        const std::filesystem::path& directory) const override {
        auto database = geoip::Database::load(directory);
        // The load error goes back to the caller unchanged; falling back to an empty lookup is not
        // done here.
        if (!database) return std::unexpected(std::move(database.error()));
        return std::make_shared<const geoip::Database>(std::move(*database));
    }
};

class EmptyCountries final : public geoip::CountryLookup {
public:
    std::optional<std::string> country(const net::IpAddress&) const override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<const geoip::CountryLookup> empty_geoip() {
    // Built on the first call, which is thread-safe for a function-local static, then shared by
    // every caller; it has no state to protect.
    static const auto empty = std::make_shared<const EmptyCountries>();
    return empty;
}

// Sets every member except admin_auth, which stays null, so users of the bundle must test that
// one.
Components Components::stand_ins() {
    Components c;
    c.cache = ::cache::Cache::create(0, ::cache::Settings{});
    c.limiter = std::make_shared<RequestLimiter>();
    c.docker = std::make_shared<DockerObservations>();
    c.acme = std::make_shared<acme::Manager>();
    c.geoip = std::make_shared<GeoIpFiles>();
    c.backend = proxy::make_backend_stage();
    return c;
}

}  // namespace runtime
