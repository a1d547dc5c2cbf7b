#include "proxy/forward.h"

#include <array>

#include "model/config/host_names.h"
#include "model/forwarding/cloudflare.h"
#include "proxy/error.h"
#include "proxy/facts.h"
#include "proxy_headers/headers.h"

namespace proxy {

namespace {

Verdict connect_guard(Flow& flow) {
    if (flow.request.method == http::MethodKind::connect && flow.request.version.major < 2) {
        return error(501, "ZelGate: CONNECT is not supported\n");
    }
    return std::nullopt;
}

// Steps 2 to 8 ran in the observation layer (learn_facts); here they answer their refusals.
Verdict fact_refusals(Flow& flow) {
    switch (flow.refusal) {
        case Refusal::none:
            return std::nullopt;
        case Refusal::authority:
            return error(400, "ZelGate: invalid or conflicting request authority\n");
        case Refusal::hostname:
            return error(400, "ZelGate: invalid hostname\n");
        case Refusal::path:
            return error(400, "ZelGate: ambiguous request path\n");
    }
    return std::nullopt;
}

// Until the local pages are served, a request without a route gets the plain 404.
Verdict local_answers(Flow& flow) {
    if (flow.route() == nullptr) return error(404, "ZelGate: no route for this host/path\n");
    return std::nullopt;
}

// The administration session cookie never travels upstream unless the backend stage puts it
// back for the administration plane.
Verdict admin_cookie(Flow& flow) {
    if (flow.route() != nullptr) flow.admin_cookie = headers::strip_admin_cookie(flow.request.headers);
    return std::nullopt;
}

using Step = Verdict (*)(Flow&);

// The synchronous steps in their order (the steps not listed let every request pass).
constexpr std::array kSteps = {
    &connect_guard,
    &fact_refusals,
    &forwarding_context,
    &admin_cookie,
    &local_answers,
};

}  // namespace

std::string_view name(Phase phase) {
    static constexpr std::array<std::string_view, kPhaseCount> kNames = {
        "connect_guard",    "authority",          "request_host",     "websocket_form",   "snapshot",
        "routing_path",     "host_lookups",       "protocol_gates",   "forced_https",     "forwarding_context",
        "country_and_rate", "host_policy_and_acls", "redirect_host",  "not_found_host",   "route_selection",
        "admin_cookie",     "basic_auth",         "websocket_switch", "forward_auth",     "local_answers",
        "route_gates",      "backend_stage",
    };
    return kNames[static_cast<std::size_t>(phase)];
}

Verdict forwarding_context(Flow& flow) {
    const config::Snapshot& snapshot = *flow.snapshot;
    auto context = snapshot.forwarding.context(flow.request.headers, flow.peer, flow.local, flow.tls, flow.authority,
                                               flow.request.target, &config::request_host);
    if (!context) return error(400, "ZelGate: invalid forwarding context\n");
    const config::CompiledFrontend* frontend = flow.frontend();
    if (frontend != nullptr && frontend->cloudflare_client_ip) {
        if (const auto address = forwarding::cloudflare_client_ip(flow.request.headers, flow.peer)) {
            if (!context->override_client_ip(*address)) return error(400, "ZelGate: invalid Cloudflare client address\n");
        }
    }
    if (flow.exchange) flow.exchange->client_ip.set(net::to_string(context->client_ip));
    if (context->client_ip != forwarding::canonical(flow.peer.ip)) {
        flow.hosts.host_allowed = snapshot.host_allowed(flow.host, context->client_ip);
    }
    flow.forwarding.emplace(std::move(*context));
    return std::nullopt;
}

Verdict forward_local(Flow& flow) {
    for (const Step step : kSteps) {
        if (Verdict verdict = step(flow)) return verdict;
    }
    return std::nullopt;
}

asio::awaitable<http::Response> forward(Flow& flow) {
    if (Verdict verdict = forward_local(flow)) co_return std::move(*verdict);
    co_return co_await flow.services.backend->exchange(flow);
}

}  // namespace proxy
