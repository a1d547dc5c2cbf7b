#pragma once
// The balancer's compile service: pools for a revision, and observations carried over from the
// active revision's pool of the same name.

#include "config/compile_services.h"

namespace balance {

class Builder final : public config::PoolBuilder {
public:
    base::Result<std::shared_ptr<config::PoolHandle>> build(
        const std::string& name, const balance::Settings& settings, std::span<const vhost::PoolMember> members,
        std::span<const std::shared_ptr<const config::CompiledBackend>> backends) const override;
    void reuse_observations(config::PoolHandle& fresh, const config::PoolHandle& active) const override;
};

}  // namespace balance
