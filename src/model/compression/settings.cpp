/*
 * Range check for the configured minimum body size, reported as a status.
 */
#include "model/compression/settings.h"

namespace compression {

base::Status Settings::validate() const {
    // Both limits are inclusive: 32 passes, 31 fails.
    if (min_bytes < kMinMinBytes || min_bytes > kMaxMinBytes) {
        return base::fail("compression.min_bytes must be 32..1048576");
    }
    return {};
}

}  // namespace compression
