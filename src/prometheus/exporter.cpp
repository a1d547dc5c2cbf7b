/*
 * Answers scrapes of the metrics listener. `admit` runs a fixed chain of checks and yields either
 * a finished refusal or a permit, and both scrape functions render only after it has granted one.
 * The asynchronous form moves the rendering to a blocking pool when one is set. The application's
 * `router` supplies callbacks that read the current state on each request, while the startup
 * settings stay as the yardstick for `admit`.
 */
#include "prometheus/exporter.h"

#include "http/target.h"
#include "model/config/document.h"
#include "net/cidr.h"
#include "prometheus/render.h"
#include "runtime/app.h"
#include "server/extensions.h"

namespace prometheus {

namespace {

http::Response status_only(std::uint16_t status) {
    http::Response out;
    out.status = status;
    return out;
}

bool visible(std::string_view value) {
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return false;
    }
    return true;
}

// Two authorization fields fail even if one of them is right, so the result never depends on their
// order. The scheme is matched with its case and one space: "bearer x" fails, and in "Bearer  x"
// the second space counts as part of the token.
bool authenticated(const BearerToken& token, const http::Headers& headers) {
    std::optional<std::string_view> value;
    for (const auto& field : headers) {
        if (!field.is(http::Token::authorization)) continue;
        if (value) return false;
        value = field.value;
    }
    if (!value || !visible(*value)) return false;
    constexpr std::string_view kScheme = "Bearer ";
    if (!value->starts_with(kScheme)) return false;
    return token.matches(value->substr(kScheme.size()));
}

class ExporterRouter final : public server::Handler {
public:
    explicit ExporterRouter(std::shared_ptr<const Exporter> exporter) : exporter_(std::move(exporter)) {}

    boost::asio::awaitable<http::Response> handle(http::Request& request) override {
        return scrape_async(exporter_, request);
    }

private:
    std::shared_ptr<const Exporter> exporter_;
};

}  // namespace

// The order decides which refusal a client sees: a wrong path gives 404 before the method or
// network is looked at. The permit comes last, so a refused request never takes one.
std::variant<http::Response, base::Semaphore::Permit> admit(const Exporter& exporter, const http::Request& request) {
    // 1-2. The section must still be the one the listener was started with.
    const auto snapshot = exporter.load ? exporter.load() : nullptr;
    if (!snapshot || !snapshot->config) return status_only(404);
    const Settings& current = snapshot->config->prometheus;
    // The token and the listener come from the startup settings, so after a change to either
    // setting this exporter answers 404 instead of serving under outdated ones.
    if (!current.enabled || current.listen != exporter.startup.listen ||
        current.bearer_token_env != exporter.startup.bearer_token_env) {
        return status_only(404);
    }
    // 3-4. The path byte for byte, and no query at all.
    const http::TargetParts target = http::parse_target(request.target);
    if (target.form != http::TargetForm::origin && target.form != http::TargetForm::absolute) return status_only(404);
    // An absolute target may have no path after the host; that counts as "/".
    const std::string_view path = target.path.empty() ? std::string_view("/") : target.path;
    if (path != current.path || target.has_query) return status_only(404);
    // 5.
    if (request.method.kind() != http::MethodKind::get) {
        http::Response out = status_only(405);
        out.headers.set(http::Token::allow, "GET");
        return out;
    }
    // 6-7. The transport peer, a mapped IPv4 address taken as IPv4, in some allowed network.
    const auto* peer = request.extensions.get<server::PeerAddr>();
    if (!peer) return status_only(403);
    const net::IpAddress ip = peer->address.ip.to_ipv4_mapped().value_or(peer->address.ip);
    bool allowed = false;
    for (const auto& entry : current.allowed_cidrs) {
        const auto network = net::parse_cidr(entry);
        // An entry that does not parse admits nobody, and an empty list refuses every peer.
        if (network && network->contains(ip)) {
            allowed = true;
            break;
        }
    }
    if (!allowed) return status_only(403);
    // 8.
    if (exporter.token && !current.allow_trusted_network_without_token &&
        !authenticated(*exporter.token, request.headers)) {
        http::Response out = status_only(401);
        out.headers.set(http::Token::www_authenticate, "Bearer");
        out.headers.set(http::Token::cache_control, "no-store");
        return out;
    }
    // 9-10. The permit is held while the document is rendered.
    auto permit = exporter.permits->try_acquire();
    // A scrape over the limit is refused at once and does not wait for a permit.
    if (!permit) return status_only(429);
    return std::move(*permit);
}

http::Response scrape(const Exporter& exporter, const http::Request& request) {
    auto admitted = admit(exporter, request);
    // On success the permit stays inside `admitted`, which lives until `respond` has returned.
    if (auto* answer = std::get_if<http::Response>(&admitted)) return std::move(*answer);
    return exporter.respond ? exporter.respond() : status_only(500);
}

// The exporter is taken by value so that the coroutine frame shares ownership while it is
// suspended.
boost::asio::awaitable<http::Response> scrape_async(std::shared_ptr<const Exporter> exporter, http::Request& request) {
    auto admitted = admit(*exporter, request);
    if (auto* answer = std::get_if<http::Response>(&admitted)) co_return std::move(*answer);
    // Moved into a local of the frame, so it is held across the `co_await` below.
    const base::Semaphore::Permit permit = std::move(std::get<base::Semaphore::Permit>(admitted));
    if (!exporter->respond) co_return status_only(500);
    if (exporter->blocking == nullptr) co_return exporter->respond();
    // The job owns its own share of the exporter, so `respond` stays valid for as long as the job
    // exists.
    auto render = [exporter] { return exporter->respond(); };
    co_return co_await exporter->blocking->run(std::move(render));
}

server::Router router(std::shared_ptr<const Exporter> exporter) {
    return std::make_shared<ExporterRouter>(std::move(exporter));
}

// The callbacks capture `app` and keep it alive with the exporter; the plain `blocking` pointer
// relies on that.
server::Router router(std::shared_ptr<runtime::App> app, std::optional<BearerToken> token) {
    auto exporter = std::make_shared<Exporter>();
    exporter->startup = app->prometheus;
    exporter->load = [app] { return app->load(); };
    exporter->respond = [app] { return response(*app); };
    exporter->token = std::move(token);
    exporter->blocking = &app->blocking();
    return router(std::shared_ptr<const Exporter>(std::move(exporter)));
}

}  // namespace prometheus
