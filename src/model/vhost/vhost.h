#pragma once
// A virtual host, one entry of the document's `vhosts` list: its id and switch, the host names
// and listeners it answers on, its pool members and locations, and its own protocol, header,
// access, authentication, cache, transform, page, TLS, balancing and timeout settings.
//
// Read in every flavour through `json/read.h` and `json/value.h` (a vhost list is a
// `std::vector<Vhost>`); written by `json::to_compact` (the stored, served and new-store
// documents), `json::to_pretty` (the printed document) and `json::to_value` (the document sent
// as a JSON value). Values are checked later, when the document is validated.

#include <optional>
#include <string>
#include <vector>

#include "json/schema.h"
#include "model/acl/acl.h"
#include "model/balance/settings.h"
#include "model/basic_auth/settings.h"
#include "model/cache/overrides.h"
#include "model/headers/rules.h"
#include "model/pages/page.h"
#include "model/rate_limit/settings.h"
#include "model/security/security_headers.h"
#include "model/settings/server_header.h"
#include "model/tinyauth/settings.h"
#include "model/tls/protocol_policy.h"
#include "model/transform/settings.h"
#include "model/vhost/frontend.h"
#include "model/vhost/pool_member.h"
#include "model/vhost/proxy_timeouts.h"
#include "model/vhost/route.h"

namespace vhost {

struct Vhost {
    bool websockets = true;
    // Classic HTTP/1.1 upstream handshakes, the backend's authority as Host, Origin aligned.
    bool websocket_legacy_support = false;
    bool websocket_rfc8441 = false;  // WebSocket over HTTP/2 extended CONNECT
    bool websocket_rfc9220 = false;  // WebSocket over HTTP/3 extended CONNECT
    bool http2_enabled = true;
    bool http3_enabled = true;
    // The client address from the Cloudflare header, for peers in the Cloudflare ranges only.
    bool cloudflare_client_ip = false;
    bool timing_headers = false;         // server-timing
    bool backend_header = false;         // x-zelgate-backend
    bool backend_timing_header = false;  // x-zelgate-backend-time
    ::rate_limit::Settings rate_limit;
    ::basic_auth::Settings basic_auth;
    std::string id;
    bool enabled = true;
    bool force_ssl = false;
    bool forward_client_ip = true;  // Forwarded, X-Forwarded-For, X-Real-IP
    Frontend frontend;
    // None: the document's own section applies.
    std::optional<::settings::ServerHeader> server_header;
    std::optional<::settings::DiagnosticHeaders> diagnostic_headers;
    ::tinyauth::Settings tinyauth;
    std::optional<std::string> certificate_id;
    std::optional<::tls::ProtocolPolicy> tls_policy;
    ::cache::Overrides cache;
    ::transform::Overrides transform;
    ::pages::VhostPages pages;
    std::vector<PoolMember> backends;
    ::balance::Settings load_balancing;
    std::vector<PathRoute> routes;
    // A reusable ACL profile; it applies together with `acl`.
    std::optional<std::string> acl_profile_id;
    std::optional<::acl::Acl> acl;
    ::headers::HeaderRules headers;
    ::security::SecurityHeaders security_headers;
    ProxyTimeouts proxy_timeouts;

    friend bool operator==(const Vhost&, const Vhost&) = default;
};

}  // namespace vhost

template <>
inline constexpr auto json::schema<vhost::Vhost> = json::record<vhost::Vhost>(
    "Vhost", json::field<&vhost::Vhost::websockets>("websockets"),
    json::field<&vhost::Vhost::websocket_legacy_support>("websocket_legacy_support"),
    json::field<&vhost::Vhost::websocket_rfc8441>("websocket_rfc8441"),
    json::field<&vhost::Vhost::websocket_rfc9220>("websocket_rfc9220"),
    json::field<&vhost::Vhost::http2_enabled>("http2_enabled"),
    json::field<&vhost::Vhost::http3_enabled>("http3_enabled"),
    json::field<&vhost::Vhost::cloudflare_client_ip>("cloudflare_client_ip"),
    json::field<&vhost::Vhost::timing_headers>("timing_headers"),
    json::field<&vhost::Vhost::backend_header>("backend_header"),
    json::field<&vhost::Vhost::backend_timing_header>("backend_timing_header"),
    json::field<&vhost::Vhost::rate_limit>("rate_limit"), json::field<&vhost::Vhost::basic_auth>("basic_auth"),
    json::field<&vhost::Vhost::id>("id", json::required), json::field<&vhost::Vhost::enabled>("enabled"),
    json::field<&vhost::Vhost::force_ssl>("force_ssl"),
    json::field<&vhost::Vhost::forward_client_ip>("forward_client_ip"),
    json::field<&vhost::Vhost::frontend>("frontend", json::required),
    json::field<&vhost::Vhost::server_header>("server_header"),
    json::field<&vhost::Vhost::diagnostic_headers>("diagnostic_headers"),
    json::field<&vhost::Vhost::tinyauth>("tinyauth"), json::field<&vhost::Vhost::certificate_id>("certificate_id"),
    json::field<&vhost::Vhost::tls_policy>("tls_policy", json::omit_if_none),
    json::field<&vhost::Vhost::cache>("cache"), json::field<&vhost::Vhost::transform>("transform"),
    json::field<&vhost::Vhost::pages>("pages"), json::field<&vhost::Vhost::backends>("backends", json::required),
    json::field<&vhost::Vhost::load_balancing>("load_balancing"), json::field<&vhost::Vhost::routes>("routes"),
    json::field<&vhost::Vhost::acl_profile_id>("acl_profile_id", json::omit_if_none),
    json::field<&vhost::Vhost::acl>("acl"), json::field<&vhost::Vhost::headers>("headers"),
    json::field<&vhost::Vhost::security_headers>("security_headers"),
    json::field<&vhost::Vhost::proxy_timeouts>("proxy_timeouts"));
