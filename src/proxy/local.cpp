/*
 * Answers a request from the proxy itself, without a backend: protocol refusals, redirects, the
 * 404 host's page and configured pages. Each step reads what the flow already holds about the
 * matched hosts and returns either a response, which ends the request, or an empty verdict, which
 * lets it go on. Each response is tied to an origin, by which the observation layer later picks
 * the decoration and cache headers.
 */
#include "proxy/local.h"

#include <algorithm>

#include "model/config/document.h"
#include "pages/serve.h"
#include "proxy/error.h"

namespace proxy {

namespace {

// Visible ASCII and tab only, and not empty.
bool visible_text(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c < 0x7F);
    });
}

const pages::GlobalPages* global_pages(const Flow& flow) {
    return flow.snapshot && flow.snapshot->config ? &flow.snapshot->config->pages : nullptr;
}

// A configured page's answer (GET and HEAD get the page, any other method 405).
http::Response serve_page(Flow& flow, const pages::Page& page, std::uint16_t status) {
    const http::Method& method = flow.request.method;
    const bool rendered = method == http::MethodKind::get || method == http::MethodKind::head;
    // A 405 for a welcome page counts as an ordinary page, since the welcome origin would skip the
    // response rules and the other usual headers.
    return flow.answer(rendered && page.kind == pages::Kind::welcome ? Origin::welcome : Origin::page,
                       pages::serve(page, method, status));
}

}  // namespace

Verdict local_host_protocol_gates(Flow& flow) {
    const auto& hosts = flow.hosts;
    const redirect::CompiledHost* redirect = hosts.redirect ? hosts.redirect->host : nullptr;
    const not_found::CompiledHost* not_found = hosts.not_found;
    if (flow.request.version == http::kHttp2) {
        // Either host can refuse alone; a null pointer, also that of a redirect match without a
        // host, has no say.
        if ((redirect && !redirect->http2_enabled) || (not_found && !not_found->http2_enabled)) {
            return flow.refuse(Reason::http2_disabled);
        }
    } else if (flow.request.version == http::kHttp3) {
        if ((redirect && !redirect->http3_enabled) || (not_found && !not_found->http3_enabled)) {
            return flow.refuse(Reason::http3_disabled);
        }
    }
    return std::nullopt;
}

Verdict redirect_host(Flow& flow) {
    if (!flow.hosts.redirect || flow.hosts.redirect->rule == nullptr) return std::nullopt;
    const config::RedirectMatch& match = *flow.hosts.redirect;
    const std::string_view authority =
        visible_text(flow.authority) ? std::string_view(flow.authority) : std::string_view(flow.host);
    auto response = match.rule->response(authority, flow.tls, flow.request.target);
    if (!response) return flow.refuse(Reason::redirect_unrenderable);
    // The rule built the response itself, so the origin is set by hand; decorate() needs it to
    // decide whether alt-svc may stay.
    flow.origin = Origin::redirect_host;
    return response;
}

Verdict not_found_host(Flow& flow) {
    const not_found::CompiledHost* host = flow.hosts.not_found;
    if (host == nullptr) return std::nullopt;
    return flow.answer(Origin::not_found_host, pages::serve(host->page, flow.request.method, 404));
}

Verdict local_answers(Flow& flow) {
    const pages::GlobalPages* global = global_pages(flow);
    const std::string_view authority =
        visible_text(flow.authority) ? std::string_view(flow.authority) : std::string_view();
    // Tested before the vhost, so this page wins even when a frontend or route matched.
    if (global && global->direct_ip && pages::literal_ip_authority(authority)) {
        return serve_page(flow, *global->direct_ip, 200);
    }
    const config::CompiledFrontend* frontend = flow.frontend();
    if (frontend && frontend->pages.response) return serve_page(flow, *frontend->pages.response, 200);
    if (flow.route() != nullptr) return std::nullopt;
    // A known vhost without a fallback page does not borrow the unknown-host page: the pointer
    // then leads to an empty optional, and the request ends in the plain no_route refusal.
    const std::optional<pages::Page>* page =
        frontend ? &frontend->pages.fallback : (global ? &global->unknown_host : nullptr);
    if (page && *page) return serve_page(flow, **page, 404);
    return flow.refuse(Reason::no_route);
}

}  // namespace proxy
