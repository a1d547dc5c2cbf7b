/*
 * Maps a validated settings record to transport limits; fields not assigned here keep the defaults
 * of Transport.
 */
#include "http3/transport.h"

namespace http3 {

base::Result<Transport> transport(const Settings& settings) {
    ZG_TRY_STATUS(settings.validate());
    Transport out;
    out.max_streams_bidi = settings.max_concurrent_bidistream;
    out.max_streams_uni = settings.max_concurrent_unistream;
    // Seconds become milliseconds, 30 giving 30000; 0 leaves the optional empty.
    if (settings.max_idle_timeout != 0) out.idle_timeout_ms = settings.max_idle_timeout * 1000;
    return out;
}

}  // namespace http3
