/*
 * Keeps the listener addresses fixed at start-up in force across configuration documents.
 * ensure_config changes a document so that it holds the locks, while validate only checks one and
 * names the first broken lock. Both judge a proxy lock through the expanded bindings of the named
 * listeners, so a lock may be met by an additional address as well as by a main one.
 */
#include "model/settings/startup_locks.h"

#include <algorithm>
#include <string>
#include <vector>

#include "model/config/document.h"

namespace settings {
namespace {

// Address and TLS use must match in the same binding: a plain binding on the locked HTTPS address
// does not count. The enabled switch is left to the caller.
bool serves(const NamedListener& listener, const net::SocketAddress& address, bool tls) {
    const std::vector<vhost::Listener> bindings = listener.bindings();
    return std::any_of(bindings.begin(), bindings.end(),
                       [&](const vhost::Listener& b) { return b.address == address && b.tls == tls; });
}

bool id_taken(const std::vector<NamedListener>& listeners, const std::string& id) {
    return std::any_of(listeners.begin(), listeners.end(), [&](const NamedListener& l) { return l.id == id; });
}

// Ends because the list is finite: with "systemd-http" and "systemd-http-2" taken, the result is
// "systemd-http-3".
std::string free_id(const std::vector<NamedListener>& listeners, const std::string& base) {
    if (!id_taken(listeners, base)) return base;
    for (std::size_t counter = 2;; ++counter) {
        std::string id = base + "-" + std::to_string(counter);
        if (!id_taken(listeners, id)) return id;
    }
}

// An absent lock passes. Otherwise one enabled listener is enough, whatever its id or name, so a
// locked listener may be renamed or its address moved to another listener.
base::Status check_proxy_lock(const config::Config& config, const std::optional<net::SocketAddress>& lock, bool tls,
                              std::string_view what) {
    if (!lock) return {};
    const auto& endpoints = config.listeners.endpoints;
    const bool served = std::any_of(endpoints.begin(), endpoints.end(),
                                    [&](const NamedListener& l) { return l.enabled && serves(l, *lock, tls); });
    if (served) return {};
    return base::fail("{} listener {} is fixed by systemd/startup and cannot be removed, disabled, or changed", what,
                      net::to_string(*lock));
}

}  // namespace

void ensure_locked_listener(config::Config& config, const net::SocketAddress& address, bool https) {
    auto& endpoints = config.listeners.endpoints;
    for (NamedListener& listener : endpoints) {
        if (serves(listener, address, https)) {
            // Only the switch changes; the id, name, scope and other addresses stay as stored.
            listener.enabled = true;
            return;
        }
    }
    NamedListener added;
    added.id = free_id(endpoints, https ? "systemd-https" : "systemd-http");
    added.name = https ? "HTTPS (startup locked)" : "HTTP (startup locked)";
    added.scope = address.ip.is_loopback() ? ListenerScope::internal : ListenerScope::public_;
    added.enabled = true;
    added.binding.address = address;
    added.binding.tls = https;
    added.binding.http2 = https;
    added.binding.h2c = false;
    if (https) added.binding.http3 = http3::Settings{};
    endpoints.push_back(std::move(added));
}

void StartupLocks::ensure_config(config::Config& config) const {
    // Clearing the document's own address is what lets validate pass later, as it refuses any
    // value there under this lock.
    if (admin) config.administration.listen.reset();
    if (http) ensure_locked_listener(config, *http, false);
    if (https) ensure_locked_listener(config, *https, true);
}

base::Status StartupLocks::validate(const config::Config& config, const net::SocketAddress& admin_in_force) const {
    ZG_TRY_STATUS(check_proxy_lock(config, http, false, "HTTP"));
    ZG_TRY_STATUS(check_proxy_lock(config, https, true, "HTTPS"));
    // A document address equal to the locked one is refused as well; under the lock the field must
    // be absent.
    if (admin && (config.administration.listen || admin_in_force != *admin)) {
        return base::fail("administration listener {} is fixed by systemd/startup and cannot be changed",
                          net::to_string(*admin));
    }
    return {};
}

}  // namespace settings
