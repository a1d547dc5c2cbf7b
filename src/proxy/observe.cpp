#include "proxy/observe.h"

#include <charconv>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/deadline.h"
#include "base/recycling.h"
#include "base/utf8_decode.h"
#include "cache/annotate.h"
#include "http/connect_protocol.h"
#include "http/target.h"
#include "model/config/document.h"
#include "pages/serve.h"
#include "proxy/body/metered.h"
#include "proxy/decorate.h"
#include "proxy/error.h"
#include "proxy/facts.h"
#include "proxy/forward.h"
#include "auth/admin_cookie.h"
#include "server/extensions.h"
#include "transform/records.h"

namespace proxy {

namespace {

constexpr std::size_t kMaxLoggedHost = 253;
constexpr std::size_t kMaxLoggedPath = 256;

// What the response side needs of the request as the client sent it, taken before the
// forwarder changes anything.
struct RequestFacts {
    bool head = false;
    bool websocket = false;
    bool extended_connect = false;
    // The request half of compression eligibility passed; the coding the client accepts best.
    bool may_compress = false;
    compression::Coding coding = compression::Coding::identity;
};

struct Labels {
    std::string_view version;
    std::string_view transport;
};

Labels labels(http::Version version) {
    if (version == http::kHttp10) return {"1.0", "h1"};
    if (version == http::kHttp11) return {"1.1", "h1"};
    if (version == http::kHttp2) return {"2", "h2"};
    if (version == http::kHttp3) return {"3", "h3"};
    return {"unknown", "unknown"};
}

bool is_websocket(const http::Request& request) {
    if (const auto upgrade = request.headers.get(http::Token::upgrade);
        upgrade && base::iequals_ascii(*upgrade, "websocket")) {
        return true;
    }
    if (request.method != http::MethodKind::connect) return false;
    if (request.version != http::kHttp2 && request.version != http::kHttp3) return false;
    const auto* protocol = request.extensions.get<http::ConnectProtocol>();
    return protocol != nullptr && protocol->name == "websocket";
}

// At most `limit` bytes, never ending inside a UTF-8 sequence.
std::string capped(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    std::size_t n = limit;
    while (n > 0 && base::is_utf8_continuation(text[n])) --n;
    return std::string(text.substr(0, n));
}

std::string logged_host(const http::Request& request) {
    if (const auto host = request.headers.get(http::Token::host); host && http::is_textual(*host)) {
        return capped(*host, kMaxLoggedHost);
    }
    return capped(http::parse_target(request.target).authority, kMaxLoggedHost);
}

// The vhost's counters, owned by the snapshot that holds `frontend` (no reference is taken: the
// handle is shared by every worker, and the request and its record pin the snapshot).
metrics::VhostMetrics* vhost_metrics(const config::CompiledFrontend* frontend) {
    if (frontend == nullptr) return nullptr;
    return metrics::vhost_metrics_of(frontend->metrics.get());
}

void count_request(metrics::Metrics& m, http::Version version) {
    if (version == http::kHttp11) {
        m.http1_requests.fetch_add(1, std::memory_order_relaxed);
    } else if (version == http::kHttp2) {
        m.http2_requests.fetch_add(1, std::memory_order_relaxed);
    } else if (version == http::kHttp3) {
        m.http3_requests.fetch_add(1, std::memory_order_relaxed);
    }
}

// The configured page for the response's status (the vhost's, else the document's) replaces
// it; true when one did. (Callers pass no local page: a local page stays as it is.)
bool apply_error_page(http::Response& response, const config::Snapshot& snapshot,
                      const config::CompiledFrontend* frontend) {
    const pages::Page* page = nullptr;
    if (frontend) {
        if (const auto it = frontend->pages.errors.find(response.status); it != frontend->pages.errors.end()) {
            page = &it->second;
        }
    }
    if (page == nullptr && snapshot.config) {
        const auto& errors = snapshot.config->pages.errors;
        if (const auto it = errors.find(response.status); it != errors.end()) page = &it->second;
    }
    if (page == nullptr) return false;
    pages::replace_error(response, *page);
    return true;
}

void apply_response_rules(http::Response& response, const config::Snapshot& snapshot, const ResponseContext& context) {
    ::headers::apply(response.headers, snapshot.headers.response);
    if (context.frontend) ::headers::apply(response.headers, context.frontend->headers.response);
    if (context.route) ::headers::apply(response.headers, context.route->headers.response);
    auth::strip_admin_set_cookie(response.headers);
}

const compression::Settings& compression_settings(const config::Snapshot& snapshot) {
    static const compression::Settings kNone;
    return snapshot.config ? snapshot.config->compression : kNone;
}

void compress(http::Response& response, const Services& services, const config::Snapshot& snapshot,
              const RequestFacts& facts) {
    if (!facts.may_compress) return;
    const compression::Settings& settings = compression_settings(snapshot);
    static const http::Headers kNoRequestHeaders;
    // The request half was decided on the client's headers; only the response half is left.
    if (!compression::eligible(response.status, response.headers, response.extensions, http::Method{},
                               kNoRequestHeaders, settings)) {
        return;
    }
    if (services.encoder) services.encoder->encode(response, facts.coding, settings);
    const auto encoding = response.headers.get(http::Token::content_encoding);
    if (!encoding || !http::is_textual(*encoding)) return;
    const auto applied = compression::AppliedEncoding::from_header(*encoding);
    if (!applied.none()) response.extensions.insert(applied);
    if (const auto etag = response.headers.get(http::Token::etag);
        etag && http::is_textual(*etag) && !etag->starts_with("W/")) {
        response.headers.set(http::Token::etag, "W/" + std::string(*etag));
    }
    response.headers.remove("content-md5");
    response.headers.remove("digest");
    response.headers.remove("content-digest");
    response.headers.remove(http::Token::accept_ranges);
}

void count_compression(metrics::Metrics& m, const http::Response& response) {
    const auto* applied = response.extensions.get<compression::AppliedEncoding>();
    if (applied == nullptr) return;
    switch (applied->coding) {
        case compression::Coding::gzip: m.compression_gzip.fetch_add(1, std::memory_order_relaxed); break;
        case compression::Coding::br: m.compression_br.fetch_add(1, std::memory_order_relaxed); break;
        case compression::Coding::zstd: m.compression_zstd.fetch_add(1, std::memory_order_relaxed); break;
        case compression::Coding::deflate: m.compression_deflate.fetch_add(1, std::memory_order_relaxed); break;
        case compression::Coding::identity: break;
    }
}

body::Clock::duration idle_timeout(const std::optional<std::uint64_t>& vhost_seconds, const Services& services) {
    return vhost_seconds ? base::saturating_seconds(*vhost_seconds) : services.body_idle_timeout;
}

// The in-flight limit refused the request: the 503, decorated, without any record.
http::Response refuse_inflight(Flow& flow, const ResponseContext& context, const RequestFacts& facts) {
    const Services& services = flow.services;
    services.metrics->rejected_requests.fetch_add(1, std::memory_order_relaxed);
    if (auto m = vhost_metrics(context.frontend)) m->rejected.fetch_add(1, std::memory_order_relaxed);
    http::Response response = flow.refuse(Reason::inflight_limit);
    if (apply_error_page(response, *flow.snapshot, context.frontend)) flow.origin = Origin::page;
    if (facts.head) response.body = http::Body();
    apply_response_rules(response, *flow.snapshot, context);
    finish_headers(response.headers, *flow.snapshot, context.frontend, &flow.local, flow.tls, flow.id,
                   *services.listener_bindings);
    return response;
}

// Whether an HTTP/3 advertisement may stay on the response of a redirect or 404 host: only when
// that host has HTTP/3 on.
bool local_host_keeps_alt_svc(const Flow& flow) {
    switch (flow.origin) {
        case Origin::redirect_host:
            return flow.hosts.redirect && flow.hosts.redirect->host != nullptr &&
                   flow.hosts.redirect->host->http3_enabled;
        case Origin::not_found_host: return flow.hosts.not_found != nullptr && flow.hosts.not_found->http3_enabled;
        default: return true;
    }
}

// The cache status of an answer: the exchange's decision and reason under the vhost's (or the
// global) cache settings.
void annotate_cache(http::Response& response, const Flow& flow, const ResponseContext& context) {
    const cache::Settings* settings = context.frontend != nullptr ? &context.frontend->cache
                                      : flow.snapshot->config     ? &flow.snapshot->config->cache
                                                                  : nullptr;
    if (settings == nullptr) return;
    const body::Exchange& exchange = *flow.exchange;
    const cache::Decision decision = exchange.cache.load(std::memory_order_relaxed).value_or(cache::Decision::bypass);
    cache::annotate_reason(*settings, response.headers, decision, 0, 0,
                           exchange.cache_reason.load(std::memory_order_relaxed));
    const bool transformed = response.extensions.get<transform::Applied>() != nullptr ||
                             response.extensions.get<transform::CachedTransformed>() != nullptr;
    cache::annotate_transformed(*settings, response.headers, transformed);
}

// Response steps 1 to 14, each by the response's origin.
void decorate(http::Response& response, Flow& flow, const ResponseContext& context, const RequestFacts& facts) {
    const Services& services = flow.services;
    const config::Snapshot& snapshot = *flow.snapshot;
    body::Exchange& exchange = *flow.exchange;
    if (flow.origin == Origin::welcome) {
        strip_welcome_decoration(response);
    } else {
        const bool gate_refusal = flow.origin == Origin::authentication_failure;
        // Local pages stay as they are; an error page takes a response's place as a page of its
        // own. The only-if-cached 504 keeps its cache annotation.
        const bool local_page = flow.origin == Origin::page || flow.origin == Origin::not_found_host;
        const bool keeps_own = gate_refusal || local_page || flow.origin == Origin::only_if_cached;
        if (!keeps_own && apply_error_page(response, snapshot, context.frontend)) flow.origin = Origin::page;
        const bool from_member = flow.origin == Origin::backend || flow.origin == Origin::tunnel;
        const bool from_cache = flow.origin == Origin::cache;
        if (!from_member && !from_cache && !gate_refusal) apply_response_rules(response, snapshot, context);
        const bool timed = from_member || (from_cache && flow.origin_timed);
        apply_timing_headers(response, context.frontend, exchange, timed ? &flow.origin_latency : nullptr);
        const bool named = from_member || (from_cache && !flow.backend_id.empty());
        apply_backend_diagnostic_headers(response, context.frontend, named ? flow.backend_id : std::string_view(),
                                         timed ? &flow.origin_latency : nullptr);
        finish_headers(response.headers, snapshot, context.frontend, &flow.local, flow.tls, flow.id,
                       *services.listener_bindings);
        if (!local_host_keeps_alt_svc(flow)) response.headers.remove(http::Token::alt_svc);
        compress(response, services, snapshot, facts);
        count_compression(*services.metrics, response);
        // Answers the backend stage did not annotate (member and cache answers are annotated
        // where they are made).
        if (flow.origin == Origin::answer || flow.origin == Origin::tunnel) annotate_cache(response, flow, context);
    }
    switch (flow.origin) {
        case Origin::local_error:
        case Origin::page:
        case Origin::welcome: enforce_local_page_no_cache(response); break;
        case Origin::not_found_host: strip_local_host_cache_headers(response); break;
        case Origin::answer:
        case Origin::redirect_host:
        case Origin::backend:
        case Origin::tunnel:
        case Origin::authentication_failure:
        case Origin::cache:
        case Origin::only_if_cached: break;
    }
    exchange.status.store(response.status, std::memory_order_relaxed);
    exchange.reason.store(flow.reason, std::memory_order_relaxed);
    const bool tunnel = flow.origin == Origin::tunnel;
    if (facts.websocket && response.status != 101 && !tunnel) {
        services.metrics->websocket_handshake_errors.fetch_add(1, std::memory_order_relaxed);
    }
    if (facts.head) response.body = http::Body();
    const auto timeout =
        tunnel ? body::MeteredBody::kNoIdleTimeout
               : idle_timeout(context.frontend ? context.frontend->proxy_timeouts.read_timeout_seconds : std::nullopt,
                              services);
    response.body =
        body::MeteredBody::make(std::move(response.body), std::move(flow.exchange), body::Direction::send, timeout);
}

// The admitted request's record (its permit taken).
std::shared_ptr<body::Exchange> open_exchange(const Flow& flow, const std::shared_ptr<const Services>& services,
                                              const ResponseContext& context, const RequestFacts& facts,
                                              metrics::VhostMetrics* vhost_counters) {
    const http::Request& request = flow.request;
    const Labels version = labels(request.version);
    body::ExchangeInit init;
    init.method = std::string(request.method.name());
    init.host = logged_host(request);
    init.path = capped(http::parse_target(request.target).path, kMaxLoggedPath);
    if (context.frontend) init.vhost = context.frontend->id;
    init.id = flow.id;
    init.http_version = version.version;
    init.transport = version.transport;
    if (facts.websocket) {
        init.websocket_bootstrap = request.version == http::kHttp2   ? "h2_extended_connect"
                                   : request.version == http::kHttp3 ? "h3_extended_connect"
                                                                     : "h1_upgrade";
    }
    init.client_ip = net::to_string(flow.peer.ip);
    init.services = services;
    init.snapshot = flow.snapshot;
    init.vhost_metrics = vhost_counters;
    init.holds_permit = true;
    return std::allocate_shared<body::Exchange>(base::Recycling<body::Exchange>(), std::move(init));
}

}  // namespace

ResponseContext response_context(const Flow& flow) { return {flow.hosts.frontend, flow.hosts.route}; }

namespace {

enum class Admission { refused, answered, forward };

// The steps before the forwarder's awaited part, as a plain call: what it keeps would otherwise
// sit in the coroutine's frame and push it past the size Asio recycles. `refused`: `response`
// is the in-flight refusal, already decorated; `answered`: a synchronous step answered in
// `response`; `forward`: the forwarder goes on with its awaited part.
Admission admit(const std::shared_ptr<const Services>& services_handle, Flow& flow, ResponseContext& context,
                RequestFacts& facts, http::Response& response) {
    const Services& services = *services_handle;
    http::Request& request = flow.request;

    // 1. The snapshot, the host facts and the response context.
    flow.snapshot = services.snapshots->load();
    flow.peer = request.extensions.get<server::PeerAddr>()->address;
    flow.local = request.extensions.get<server::LocalAddr>()->address;
    if (const auto* transport = request.extensions.get<server::Transport>()) flow.tls = transport->is_tls();
    learn_facts(flow);
    context = response_context(flow);
    request.extensions.insert(flow.snapshot);

    // 2.-3. What the response side needs of the client's request.
    facts.head = request.method == http::MethodKind::head;
    facts.websocket = is_websocket(request);
    facts.extended_connect = facts.websocket && request.method == http::MethodKind::connect;
    if (const auto& settings = compression_settings(*flow.snapshot); settings.any_enabled() && !facts.head) {
        const http::Headers& h = request.headers;
        facts.may_compress = !h.contains(http::Token::range) && !h.contains(http::Token::authorization) &&
                             !h.contains(http::Token::cookie) && !compression::no_transform(h);
        if (facts.may_compress) facts.coding = compression::negotiate(h, settings);
    }

    // 4.-5. Counted, numbered.
    metrics::Metrics& m = *services.metrics;
    count_request(m, request.version);
    flow.id = m.requests.fetch_add(1, std::memory_order_relaxed) + 1;
    metrics::VhostMetrics* const vhost_counters = vhost_metrics(context.frontend);
    if (vhost_counters) vhost_counters->requests.fetch_add(1, std::memory_order_relaxed);

    // 6. The in-flight limit.
    if (!services.inflight->try_acquire()) {
        response = refuse_inflight(flow, context, facts);
        return Admission::refused;
    }

    // 7.-8. Admitted: the exchange record.
    m.active.fetch_add(1, std::memory_order_relaxed);
    if (vhost_counters) vhost_counters->active.fetch_add(1, std::memory_order_relaxed);
    flow.exchange = open_exchange(flow, services_handle, context, facts, vhost_counters);

    // 9.-11. The proxy's request id, the record on the request, the metered request body.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, flow.id).ptr;
    request.headers.set(http::Token::x_request_id, std::string_view(digits, static_cast<std::size_t>(end - digits)));
    request.extensions.insert(flow.exchange);
    const auto request_timeout =
        facts.extended_connect
            ? body::MeteredBody::kNoIdleTimeout
            : idle_timeout(context.frontend ? context.frontend->proxy_timeouts.send_timeout_seconds : std::nullopt,
                           services);
    // An ended body has nothing to meter or time.
    if (!request.body.is_end_stream()) {
        request.body =
            body::MeteredBody::make(std::move(request.body), flow.exchange, body::Direction::read, request_timeout);
    }

    // 12. The forwarder's synchronous steps.
    Verdict local = forward_local(flow);
    if (!local) return Admission::forward;
    response = std::move(*local);
    return Admission::answered;
}

}  // namespace

asio::awaitable<http::Response> observe(const std::shared_ptr<const Services>& services_handle,
                                        http::Request& request) {
    // The request's flow lives in a block kept per thread: as a local it would make this
    // coroutine's frame too large for Asio's frame recycling (blocks up to 1,020 bytes).
    const base::Recycled<Flow> flow_block = base::make_recycled<Flow>(request, *services_handle);
    Flow& flow = *flow_block;
    ResponseContext context;
    RequestFacts facts;
    http::Response response;
    const Admission admission = admit(services_handle, flow, context, facts, response);
    if (admission == Admission::refused) co_return response;
    // 12. Then any awaited step of the forwarder and the backend stage.
    if (admission == Admission::forward) response = co_await forward_rest(flow);
    decorate(response, flow, context, facts);
    co_return response;
}

}  // namespace proxy
