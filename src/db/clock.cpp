#include "db/clock.h"

namespace db {

std::int64_t unix_seconds(std::chrono::system_clock::time_point when) {
    const auto since_epoch = when.time_since_epoch();
    if (since_epoch <= std::chrono::system_clock::duration::zero()) return 0;
    // system_clock counts in int64 sub-seconds here, so whole seconds always fit: no saturation needed.
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

std::int64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace db
