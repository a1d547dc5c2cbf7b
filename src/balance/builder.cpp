/*
 * Adapts `Pool` to the `config::PoolBuilder` interface: `build` hands out a created pool as a
 * `PoolHandle`, and `reuse_observations` turns both handles back into pools with `pool_of` and
 * lets the fresh one take over observations.
 */
#include "balance/builder.h"

#include "balance/pool.h"

namespace balance {

base::Result<std::shared_ptr<config::PoolHandle>> Builder::build(
    const std::string& name, const balance::Settings& settings, std::span<const vhost::PoolMember> members,
    std::span<const std::shared_ptr<const config::CompiledBackend>> backends) const {
    auto pool = ZG_TRY(Pool::create(name, settings, members, backends));
    return std::shared_ptr<config::PoolHandle>(std::move(pool));
}

void Builder::reuse_observations(config::PoolHandle& fresh, const config::PoolHandle& active) const {
    pool_of(&fresh)->reuse_observations(*pool_of(&active));
}

}  // namespace balance
