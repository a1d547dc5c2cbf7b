/*
 * Derives from a request's target and Host header the facts that later steps route by. learn_facts
 * runs the others in order: effective_host picks the authority, which is reduced to a host, then
 * request_path feeds the routing path, and both go into one snapshot lookup. An unusable authority
 * or host ends it before that lookup, leaving flow.hosts at its defaults.
 */
#include "proxy/facts.h"

#include <limits>

#include "base/ascii.h"
#include "http/target.h"
#include "model/acl/routing_path.h"
#include "model/config/host_names.h"

namespace proxy {

namespace {

bool has_control(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        // The cast above matters here: where char is signed, a UTF-8 byte such as 0xC3 would be
        // negative and count as below 0x20.
        if ((b < 0x20 && b != '\t') || b == 0x7F) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string_view> effective_host(const http::Request& request, bool tls) {
    const http::TargetParts target = http::parse_target(request.target);
    if (request.version.major >= 2) {
        if (target.form != http::TargetForm::absolute || target.authority.empty()) return std::nullopt;
        if (target.scheme != (tls ? "https" : "http")) return std::nullopt;
        if (has_control(target.authority)) return std::nullopt;
        if (request.headers.contains(http::Token::host)) {
            const auto host = request.headers.single(http::Token::host);
            // Host is optional here, but single gives nothing for a repeated header, so duplicates
            // are refused too.
            if (!host || !http::is_textual(*host) || !base::iequals_ascii(*host, target.authority)) return std::nullopt;
        }
        return target.authority;
    }
    if (target.form != http::TargetForm::origin && target.form != http::TargetForm::asterisk) return std::nullopt;
    return request.headers.single(http::Token::host);
}

std::string_view request_path(std::string_view target) {
    const std::string_view path = http::parse_target(target).path;
    return path.empty() ? std::string_view("/") : path;
}

void learn_facts(Flow& flow) {
    const auto authority = effective_host(flow.request, flow.tls);
    if (!authority) {
        flow.refusal = Refusal::authority;
        return;
    }
    // Copied, because the view points into the request, whose target is later rewritten for the
    // member.
    flow.authority.assign(*authority);
    if (!http::is_textual(flow.authority)) {
        flow.refusal = Refusal::hostname;
        return;
    }
    auto host = config::request_host(flow.authority);
    if (!host) {
        flow.refusal = Refusal::hostname;
        return;
    }
    flow.host = std::move(*host);
    auto path = acl::routing_path(request_path(flow.request.target));
    if (path) {
        flow.routing_path = std::move(*path);
    } else {
        // No return: the lookup below still runs, with an empty routing path, to find the vhost.
        flow.refusal = Refusal::path;
    }
    const config::Snapshot& snapshot = *flow.snapshot;
    const auto listener = snapshot.listener_id(flow.local, flow.tls);
    flow.hosts = snapshot.resolve(listener.value_or(std::numeric_limits<std::uint32_t>::max()), flow.host,
                                  flow.routing_path, flow.local, forwarding::canonical(flow.peer.ip));
    if (flow.refusal == Refusal::path) {
        // The vhost still decorates the 400; nothing that needs a path was found.
        flow.hosts.route = nullptr;
        flow.hosts.redirect.reset();
    }
}

}  // namespace proxy
