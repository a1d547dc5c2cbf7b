#include "runtime/components.h"

#include "proxy/error.h"

namespace runtime {

namespace {

class NoCache final : public Cache {
public:
    void purge(std::uint64_t) override {}
    void configure(::cache::Settings) override {}
    asio::awaitable<std::size_t> flush_hot_to_cold() override { co_return 0; }
    asio::awaitable<std::size_t> flush_hot_to_cold_for_update() override { co_return 0; }
};

class NoLimiter final : public Limiter {
public:
    void reset() override {}
};

class NoObservations final : public DockerView {
public:
    base::Result<config::Config> effective_config(config::Config document) const override { return document; }
};

class NoDocker final : public Docker {
public:
    asio::awaitable<std::shared_ptr<const DockerView>> snapshot() const override {
        co_return std::make_shared<NoObservations>();
    }
};

class NoAcme final : public Acme {
public:
    void restore_renewals(db::CertificateRenewals) override {}
};

class NoGeoIp final : public GeoIpLoader {
public:
    base::Result<std::shared_ptr<const geoip::CountryLookup>> load(const std::filesystem::path&) const override {
        return base::fail("the GeoIP country tables are not available in this build yet");
    }
};

class EmptyCountries final : public geoip::CountryLookup {
public:
    std::optional<std::string> country(const net::IpAddress&) const override { return std::nullopt; }
};

class NoBackend final : public proxy::BackendStage {
public:
    asio::awaitable<http::Response> exchange(proxy::Flow&) override {
        http::Response response = proxy::error(503, "ZelGate: upstream unavailable (DNS, TCP or TLS connection failed)\n");
        response.headers.set(http::Token::retry_after, "1");
        co_return response;
    }
};

}  // namespace

std::shared_ptr<const geoip::CountryLookup> empty_geoip() {
    static const auto empty = std::make_shared<const EmptyCountries>();
    return empty;
}

Components Components::stand_ins() {
    Components c;
    c.cache = std::make_shared<NoCache>();
    c.limiter = std::make_shared<NoLimiter>();
    c.docker = std::make_shared<NoDocker>();
    c.acme = std::make_shared<NoAcme>();
    c.geoip = std::make_shared<NoGeoIp>();
    c.backend = std::make_shared<NoBackend>();
    return c;
}

}  // namespace runtime
