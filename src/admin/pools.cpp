/*
 * Writes the pools of a snapshot as one JSON array, skipping handles for which pool_of yields
 * null.
 */
#include "admin/pools.h"

#include "balance/pool.h"

namespace admin {

void write_pool_views(json::ValueWriter& w, const config::Snapshot& snapshot) {
    w.begin_array();
    for (const auto& handle : snapshot.pools) {
        if (const balance::Pool* pool = balance::pool_of(handle.get())) w.write(pool->view());
    }
    w.end_array();
}

}  // namespace admin
