#pragma once
// What the Store's operation files share. Internal to zg_db.

#include <memory>
#include <string_view>
#include <utility>

#include "base/blocking_pool.h"
#include "db/internal/pool.h"
#include "db/store.h"

namespace db {

struct Store::Impl {
    base::BlockingPool* blocking = nullptr;
    std::shared_ptr<internal::ConnectionPool> pool;
};

namespace internal {

// Runs fn on the store's blocking pool; fn should capture the connection pool by shared_ptr.
template <typename F>
auto on_blocking_pool(const std::shared_ptr<Store::Impl>& impl, F fn) {
    return impl->blocking->run(std::move(fn));
}

// The audit insert and trim on a connection inside an open transaction.
base::Status append_audit(Connection& connection, std::string_view actor, std::string_view action,
                          std::string_view detail);

// Runs the four schema scripts (idempotent) on a connection inside an open transaction.
base::Status apply_schema(Connection& connection);

}  // namespace internal
}  // namespace db
