#include "balance/builder.h"

#include "balance/pool.h"

namespace balance {

std::shared_ptr<Pool> pool_of(const std::shared_ptr<config::PoolHandle>& handle) {
    return std::dynamic_pointer_cast<Pool>(handle);
}

base::Result<std::shared_ptr<config::PoolHandle>> Builder::build(
    const std::string& name, const balance::Settings& settings, std::span<const vhost::PoolMember> members,
    std::span<const std::shared_ptr<const config::CompiledBackend>> backends) const {
    auto pool = ZG_TRY(Pool::create(name, settings, members, backends));
    return std::shared_ptr<config::PoolHandle>(std::move(pool));
}

void Builder::reuse_observations(config::PoolHandle& fresh, const config::PoolHandle& active) const {
    auto* target = dynamic_cast<Pool*>(&fresh);
    const auto* source = dynamic_cast<const Pool*>(&active);
    if (target != nullptr && source != nullptr) target->reuse_observations(*source);
}

}  // namespace balance
