/*
 * Copies a validated host's runtime fields and takes over the resolved bindings; name, certificate
 * and enabled flag stay behind.
 */
#include "model/not_found/host.h"

namespace not_found {

CompiledHost compile(const Host& host, std::vector<vhost::Listener> bindings) {
    return CompiledHost{
        .id = host.id,
        .bindings = std::move(bindings),
        .page = host.page,
        .http2_enabled = host.http2_enabled,
        .http3_enabled = host.http3_enabled,
    };
}

}  // namespace not_found
