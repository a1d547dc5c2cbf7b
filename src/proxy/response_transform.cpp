/*
 * Carries a body transformation through three steps around the backend exchange. The plan is made
 * from the client's request, completed from the origin's response headers, and finally used to run
 * the transformation on the processed response. The order matters because each step reads values
 * that later processing may change. A failed run replaces the response with a local error.
 */
#include "proxy/response_transform.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/deadline.h"
#include "base/logging.h"
#include "cache/cache.h"
#include "http/target.h"
#include "proxy/error.h"
#include "proxy/flow.h"
#include "transform/apply.h"
#include "transform/metrics.h"
#include "transform/records.h"
#include "transform/rules.h"

namespace proxy {

namespace {

const std::shared_ptr<spdlog::logger>& proxy_log() {
    static const auto logger = base::logging::get("zel_gate::proxy");
    return logger;
}

// Returns an owned copy, so the value survives later changes to the headers.
std::optional<std::string> header(const http::Headers& headers, http::HeaderName name) {
    const auto value = headers.get(name);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

}  // namespace

TransformPlan plan_transform(Flow& flow) {
    TransformPlan plan;
    const config::CompiledRoute* route = flow.route();
    // A selected route decides the vhost through its own frontend; the flow's frontend counts only
    // when there is no route.
    const config::CompiledFrontend* vhost = route != nullptr ? route->frontend.get() : flow.frontend();
    const bool enabled = vhost != nullptr && vhost->transform.enabled;
    if (flow.exchange) flow.exchange->transform_effective_enabled.set(enabled);
    // A Range header counts bytes of the origin's representation, and a transformed body would no
    // longer match those offsets.
    plan.run = enabled && !flow.websocket && !flow.request.headers.contains(http::Token::range);
    if (plan.run) plan.path = std::string(http::path_and_query(flow.request.target));
    return plan;
}

void note_origin_response(TransformPlan& plan, http::Response& response) {
    if (plan.run) plan.origin_no_transform = transform::no_transform(response.headers);
    // Attached even when the plan does not run.
    response.extensions.insert(transform::OriginValidators{header(response.headers, http::Token::etag),
                                                           header(response.headers, http::Token::last_modified)});
}

boost::asio::awaitable<http::Response> transform_response(Flow& flow, const TransformPlan& plan,
                                                          http::Response response) {
    const config::CompiledRoute* route = flow.route();
    const config::CompiledFrontend* vhost = route != nullptr ? route->frontend.get() : flow.frontend();
    // A response that is not to be transformed leaves here unchanged, with no metrics recorded.
    if (!plan.run || vhost == nullptr) co_return response;
    const Services& services = flow.services;

    // Collecting the body waits for each frame as long as the body may pause on its way out.
    const auto& read_timeout = vhost->proxy_timeouts.read_timeout_seconds;
    transform::ApplyOptions options{
        .frame_timeout = read_timeout ? base::saturating_seconds(*read_timeout) : services.body_idle_timeout,
        .pool = services.blocking};

    // The measured time includes waiting for the origin's body frames, not just the transformation
    // work.
    const auto started = std::chrono::steady_clock::now();
    auto result =
        co_await transform::apply(std::move(response), plan.path, vhost->transform, plan.origin_no_transform, options);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);

    if (result) {
        // Must read the result before the next line moves it out.
        if (services.transform_metrics) services.transform_metrics->record_response(vhost->id, *result, elapsed);
        co_return std::move(*result);
    }
    if (services.transform_metrics) services.transform_metrics->record_error(vhost->id, elapsed);
    if (services.cache) services.cache->record_reason(vhost->id, flow.host, cache::Reason::transform_error);
    if (flow.exchange) flow.exchange->cache_reason.store(cache::Reason::transform_error, std::memory_order_relaxed);
    proxy_log()->debug("static response transformation failed error={}", result.error().joined());
    // The original response was moved into the transformation, so it cannot be sent as a fallback
    // here.
    co_return flow.refuse(Reason::transform_failed);
}

}  // namespace proxy
