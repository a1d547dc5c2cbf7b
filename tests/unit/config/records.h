/*
 * Builds model records for tests by default-constructing each one and then assigning the few
 * fields the caller names, so whatever is not passed keeps the record's own default. Textual
 * socket addresses go through one parsing helper, which the listener, policy and lock builders
 * share. The functions hold no state and return by value, so a test can freely alter what it gets.
 */
#pragma once
// Small builders for the records the configuration tests set up (g++ 12 warns about every
// member a designated initializer leaves out).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/config/validation_policy.h"
#include "model/headers/rules.h"
#include "model/not_found/host.h"
#include "model/redirect/host.h"
#include "model/settings/startup_locks.h"
#include "model/vhost/frontend.h"
#include "model/vhost/pool_member.h"
#include "model/vhost/route.h"
#include "model/vhost/vhost.h"
#include "net/address.h"

namespace test_records {

// Text that does not parse becomes a default-constructed address instead of stopping the test, so
// a mistyped literal surfaces later as a failed comparison.
inline net::SocketAddress addr(std::string_view text) {
    auto parsed = net::parse_socket_address(text);
    return parsed.value_or(net::SocketAddress{});
}

inline vhost::Frontend frontend(std::vector<std::string> hosts, std::vector<std::string> listener_ids) {
    vhost::Frontend out;
    out.hosts = std::move(hosts);
    out.listener_ids = std::move(listener_ids);
    return out;
}

inline vhost::PoolMember member(std::string id, std::string url = "http://127.0.0.1:3000") {
    vhost::PoolMember out;
    out.id = std::move(id);
    out.url = std::move(url);
    return out;
}

// With the id "root" and the default path this yields the implicit root location that vhost
// validation drops.
inline vhost::PathRoute route(std::string id, std::string path = "/") {
    vhost::PathRoute out;
    out.id = std::move(id);
    out.path_prefix = std::move(path);
    return out;
}

inline vhost::Vhost vhost_on(std::string id, vhost::Frontend where) {
    vhost::Vhost out;
    out.id = std::move(id);
    out.frontend = std::move(where);
    return out;
}

inline redirect::Host redirect_on(std::string id, vhost::Frontend where) {
    redirect::Host out;
    out.id = std::move(id);
    out.frontend = std::move(where);
    return out;
}

inline not_found::Host not_found_on(std::string id, vhost::Frontend where) {
    not_found::Host out;
    out.id = std::move(id);
    out.frontend = std::move(where);
    return out;
}

// Leave the value out for operations that need none, such as remove.
inline headers::Rule header_rule(headers::Operation op, std::string name,
                                 std::optional<std::string> value = std::nullopt) {
    headers::Rule out;
    out.op = op;
    out.name = std::move(name);
    out.value = std::move(value);
    return out;
}

// HTTP/2 defaults to on whatever tls says, so a plain listener expected without it must pass false
// explicitly.
inline vhost::Listener socket(std::string_view address, bool tls, bool http2 = true) {
    vhost::Listener out;
    out.address = addr(address);
    out.tls = tls;
    out.http2 = http2;
    return out;
}

inline config::ValidationPolicy policy_with_admin(std::string_view admin) {
    config::ValidationPolicy out;
    out.admin_listen = addr(admin);
    return out;
}

// An absent argument leaves that lock unset, which means that the listener concerned is not
// constrained.
inline settings::StartupLocks locks(std::optional<std::string_view> http, std::optional<std::string_view> https,
                                    std::optional<std::string_view> admin) {
    settings::StartupLocks out;
    if (http) out.http = addr(*http);
    if (https) out.https = addr(*https);
    if (admin) out.admin = addr(*admin);
    return out;
}

}  // namespace test_records
