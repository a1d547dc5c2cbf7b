#include "proxy/forward_auth.h"

#include <variant>

#include "tinyauth/gate.h"

namespace proxy {

asio::awaitable<Verdict> forward_auth(Flow& flow) {
    const config::CompiledFrontend* frontend = flow.frontend();
    if (frontend == nullptr || !frontend->tinyauth || !flow.forwarding) co_return std::nullopt;
    // The snapshot pinned by the flow keeps the gate and its client alive across the wait.
    const config::TinyauthGate& gate = *frontend->tinyauth;
    tinyauth::strip_identity(gate, flow.request.headers);
    auto verdict = co_await tinyauth::authorize(
        gate, tinyauth::Visitor{flow.request.headers, flow.request.method, *flow.forwarding}, flow.services.shutdown);
    if (auto* refusal = std::get_if<http::Response>(&verdict)) {
        co_return flow.answer(Origin::authentication_failure, std::move(*refusal));
    }
    flow.identity = std::move(std::get<tinyauth::Identity>(verdict));
    co_return std::nullopt;
}

}  // namespace proxy
