#pragma once

#include "config/snapshot.h"
#include "json/value.h"

namespace admin {

// The status view of every backend pool of the snapshot, in snapshot order, as an array.
void write_pool_views(json::ValueWriter& w, const config::Snapshot& snapshot);

}  // namespace admin
