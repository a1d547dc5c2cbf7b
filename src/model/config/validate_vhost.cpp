/*
 * Checks one vhost record rule by rule and returns the message of the first broken rule. The
 * record's own fields come first, with helpers for the protocol switches and the pool members, and
 * then the embedded settings records are asked to validate or compile themselves. An optional
 * record that is absent is skipped. The checks share no state beyond the vhost itself, so their
 * order decides which message a record with several errors gets.
 */
#include "model/config/validate_vhost.h"

#include <set>
#include <string>

#include "model/config/host_names.h"
#include "model/config/ids.h"
#include "model/vhost/frontend.h"

namespace config {
namespace {

constexpr std::size_t kMaxListeners = 16;
constexpr std::size_t kMaxPoolMembers = 32;
constexpr std::size_t kMaxLocations = 64;
constexpr std::uint16_t kMaxWeight = 256;
constexpr std::uint32_t kMaxConcurrentRequests = 1'000'000;
constexpr std::uint64_t kMaxQueueTimeoutMs = 60'000;
constexpr std::uint64_t kMaxConnectTimeout = 300;
constexpr std::uint64_t kMaxOtherTimeout = 86'400;

// The RFC 8441 and RFC 9220 forms need their HTTP version as well as WebSocket support. The
// WebSocket tests come first, so with websocket_rfc8441 set and both websockets and http2_enabled
// off, the message is the one about WebSocket support.
base::Status check_protocol_switches(const ::vhost::Vhost& vhost) {
    if (vhost.websocket_legacy_support && !vhost.websockets) {
        return base::fail("legacy WebSocket compatibility requires WebSocket support to be enabled");
    }
    if (vhost.websocket_rfc8441 && !vhost.websockets) {
        return base::fail("RFC 8441 requires WebSocket support to be enabled");
    }
    if (vhost.websocket_rfc9220 && !vhost.websockets) {
        return base::fail("RFC 9220 requires WebSocket support to be enabled");
    }
    if (vhost.websocket_rfc8441 && !vhost.http2_enabled) {
        return base::fail("RFC 8441 requires HTTP/2 to be enabled for the vhost");
    }
    if (vhost.websocket_rfc9220 && !vhost.http3_enabled) {
        return base::fail("RFC 9220 requires HTTP/3 to be enabled for the vhost");
    }
    return {};
}

base::Status check_pool_members(const std::vector<::vhost::PoolMember>& members) {
    if (members.empty() || members.size() > kMaxPoolMembers) {
        return base::fail("vhost requires 1..32 backend members");
    }
    // Holds views into the members' own id strings, which do not change during the loop; insert
    // reports false for an id already seen.
    std::set<std::string_view> ids;
    for (const ::vhost::PoolMember& member : members) {
        if (!valid_id(member.id) || !ids.insert(member.id).second) {
            return base::fail("invalid/duplicate pool member id");
        }
        if (member.weight < 1 || member.weight > kMaxWeight) return base::fail("backend weight must be 1..256");
        // Only the upper bound is tested here and for queue_timeout_ms, so 0 passes in both,
        // unlike a weight of 0.
        if (member.max_concurrent_requests > kMaxConcurrentRequests) {
            return base::fail("backend max_concurrent_requests must be 0..1000000");
        }
        if (member.queue_timeout_ms > kMaxQueueTimeoutMs) {
            return base::fail("backend queue_timeout_ms must be 0..60000");
        }
    }
    return {};
}

// An absent timeout passes. A present one must lie in 1..max, both ends included: with a max of
// 300, the values 0 and 301 fail and 300 passes.
base::Status check_timeout(const std::optional<std::uint64_t>& seconds, std::string_view name, std::uint64_t max) {
    if (seconds && (*seconds < 1 || *seconds > max)) return base::fail("{} must be 1..={} seconds", name, max);
    return {};
}

base::Status check_proxy_timeouts(const ::vhost::ProxyTimeouts& timeouts) {
    ZG_TRY_STATUS(check_timeout(timeouts.connect_timeout_seconds, "proxy connect timeout", kMaxConnectTimeout));
    ZG_TRY_STATUS(
        check_timeout(timeouts.response_header_timeout_seconds, "proxy response-header timeout", kMaxOtherTimeout));
    ZG_TRY_STATUS(check_timeout(timeouts.read_timeout_seconds, "proxy read timeout", kMaxOtherTimeout));
    ZG_TRY_STATUS(check_timeout(timeouts.send_timeout_seconds, "proxy send timeout", kMaxOtherTimeout));
    return {};
}

}  // namespace

// validate_vhost erases each location for which this returns true, so a setting that is not tested
// here would be lost without an error. A new field of PathRoute that carries a choice needs its
// own term.
bool is_implicit_root(const ::vhost::PathRoute& route) {
    return route.id == "root" && route.path_prefix == "/" && route.match_type == ::vhost::PathMatch::prefix &&
           route.enabled && !route.backend_id && !route.cache && !route.acl && route.headers.request.empty() &&
           route.headers.response.empty() && route.rewrite.mode == ::vhost::RewriteMode::preserve &&
           route.rewrite.value.empty() && !route.response;
}

base::Status validate_vhost(::vhost::Vhost& vhost) {
    if (!valid_id(vhost.id)) return base::fail("invalid vhost id");
    ZG_TRY_STATUS(check_protocol_switches(vhost));
    ZG_TRY_STATUS(::vhost::normalize_hostnames(vhost.frontend.hosts, "vhost requires 1..16 hostnames",
                                               "duplicate vhost hostname"));
    if (vhost.acl_profile_id && !valid_id(*vhost.acl_profile_id)) return base::fail("invalid ACL profile id");
    if (vhost.frontend.listener_ids.empty()) return base::fail("vhost requires at least one named listener");
    if (vhost.frontend.listener_ids.size() > kMaxListeners) {
        return base::fail("vhost allows at most 16 named listeners");
    }
    ZG_TRY_STATUS(check_pool_members(vhost.backends));

    // Implicit roots go before the count, so 64 custom locations plus one implicit root still
    // pass.
    std::erase_if(vhost.routes, is_implicit_root);
    if (vhost.routes.size() > kMaxLocations) return base::fail("at most 64 custom locations per vhost");

    ZG_TRY_STATUS(vhost.load_balancing.validate(&request_host));
    ZG_TRY_STATUS(check_proxy_timeouts(vhost.proxy_timeouts));
    ZG_TRY_STATUS(vhost.rate_limit.validate());
    if (vhost.tls_policy) ZG_TRY_STATUS(vhost.tls_policy->validate());
    if (vhost.server_header) ZG_TRY_STATUS(vhost.server_header->validate());
    ZG_TRY_STATUS(vhost.tinyauth.validate());
    ZG_TRY_STATUS(vhost.basic_auth.compile());
    // Both records have had their own check by now, enabled or not; they conflict only when both
    // are switched on.
    if (vhost.tinyauth.enabled && vhost.basic_auth.enabled) {
        return base::fail("choose either Tinyauth or Basic authentication");
    }
    ZG_TRY_STATUS(vhost.pages.validate());
    // No result is kept: the call only finds out whether the vhost's values resolve, and it does
    // so against default-constructed settings rather than any configured ones.
    ZG_TRY_STATUS(vhost.transform.resolve(::transform::Settings{}));
    ZG_TRY_STATUS(vhost.security_headers.compile());
    ZG_TRY_STATUS(vhost.headers.compile());
    if (vhost.acl) ZG_TRY_STATUS(vhost.acl->compile());
    return {};
}

}  // namespace config
