// Stage 2 of serve: every socket is bound first, in a fixed order, then every listener task is
// spawned into the one join set, then the banner is written.

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "admin/router.h"
#include "base/deadline.h"
#include "base/logging.h"
#include "demo/router.h"
#include "http3/endpoint.h"
#include "main/serve_stages.h"
#include "model/vhost/socket_overlap.h"
#include "net/asio.h"
#include "prometheus/exporter.h"
#include "proxy/router.h"
#include "server/serve.h"
#include "stream/tcp.h"
#include "stream/udp.h"

namespace cli {

namespace {

using tcp = asio::ip::tcp;

tcp::endpoint to_endpoint(const net::SocketAddress& address) {
    return tcp::endpoint(net::to_asio(address), address.port);
}

// `what` becomes the context of a failure, so the message names the listener concerned as well as
// the underlying cause.
base::Result<server::Listener> bind(server::Workers& workers, const net::SocketAddress& address, std::string what) {
    auto bound = server::Listener::bind(workers, to_endpoint(address));
    if (!bound) return std::unexpected(std::move(bound.error()).context(std::move(what)));
    return bound;
}

// The banner's description of a frontend. The first match decides, so HTTP/3 is tested before the
// cases it includes: a binding with http3 and http2 lists all three versions. Without TLS, http2
// alone adds nothing, and the text stays "HTTP/1.1" unless h2c is set.
std::string protocols(const vhost::Listener& binding) {
    if (binding.http3) return binding.http2 ? "HTTP/3 (UDP) + HTTP/2 + HTTP/1.1" : "HTTP/3 (UDP) + HTTP/1.1";
    if (binding.tls && binding.http2) return "HTTP/2 + HTTP/1.1";
    if (binding.h2c) return "h2c prior-knowledge + HTTP/1.1";
    return "HTTP/1.1";
}

// TLS listeners choose their configuration from the application's published snapshot.
class AppSnapshots final : public server::SnapshotSource {
public:
    explicit AppSnapshots(std::shared_ptr<runtime::App> app) : app_(std::move(app)) {}
    // Loads at each call instead of keeping one snapshot, so a configuration published after
    // start-up is seen by the next caller.
    std::shared_ptr<const config::Snapshot> current() const override { return app_->load(); }

private:
    // Shared ownership: the application state lives at least as long as a listener task that holds
    // this source.
    std::shared_ptr<runtime::App> app_;
};

}  // namespace

// Binding and spawning are separate passes so that a failed bind returns before a single listener
// task exists; sockets bound up to then belong to local variables and go with them. The error goes
// to the caller, which has to cancel, close the store and stop the workers. On success the tasks
// run on `control` and belong to `listeners`, which the caller must join before the application
// state goes away.
base::Status bind_and_spawn(const Started& started, const ServeOptions& options, const std::string& data_dir_text,
                            server::Workers& workers, const asio::any_io_executor& control, base::JoinSet& listeners,
                            std::FILE* out) {
    const runtime::App& app = *started.app;

    // Binding.
    std::vector<server::Listener> frontends;
    // Parallel to `frontends`, as is `frontend_h2c`: entry i of each describes the same binding.
    // All three must be filled in the same iteration, because the spawn loop pairs them by index
    // alone.
    std::vector<std::optional<server::TlsMode::Snapshot>> frontend_tls;
    std::vector<bool> frontend_h2c;
    // One source serves all the frontends and HTTP/3 endpoints, so they read the same published
    // configuration.
    const auto snapshots = std::make_shared<const AppSnapshots>(started.app);
    for (const auto& binding : app.startup_listeners) {
        // Tested before the bind, so the clash is reported by name and not as a failed bind. The
        // demo socket itself is bound last.
        if (options.demo && vhost::socket_overlap(binding.address, options.demo_listen)) {
            return base::fail("vhost listener conflicts with demo backend");
        }
        auto bound =
            bind(workers, binding.address,
                 fmt::format("cannot bind frontend {} (TLS={}); check local IP, port permissions and conflicts",
                             net::to_string(binding.address), binding.tls));
        if (!bound) return std::unexpected(std::move(bound.error()));
        frontends.push_back(std::move(*bound));
        // An empty entry means plain HTTP; a filled one carries the snapshot source and whether
        // HTTP/2 is offered.
        frontend_tls.push_back(binding.tls ? std::optional(server::TlsMode::Snapshot{snapshots, binding.http2})
                                           : std::nullopt);
        // Cleartext HTTP/2 applies to plain bindings only, so the flag is dropped where TLS is on.
        frontend_h2c.push_back(!binding.tls && binding.h2c);
    }
    // HTTP/3 on the UDP port of every TLS binding that carries a record.
    std::vector<http3::Bound> http3_endpoints;
    for (const auto& binding : app.startup_listeners) {
        // HTTP/3 needs both flags; a binding without TLS gets no UDP endpoint even if http3 is
        // set.
        if (!binding.http3 || !binding.tls) continue;
        auto bound = http3::bind(workers, binding, *app.load());
        if (!bound) return std::unexpected(std::move(bound.error()));
        http3_endpoints.push_back(std::move(*bound));
    }
    // `host` points into `app.streams`, not at a copy, so that container must not change between
    // the bind loop and the spawn loop, where the pointer is read. The same holds for UdpStream.
    struct TcpStream {
        const stream::Host* host;
        server::Listener listener;
        std::shared_ptr<stream::Metrics> metrics;
    };
    struct UdpStream {
        const stream::Host* host;
        stream::UdpSocket socket;
        std::shared_ptr<stream::Metrics> metrics;
    };
    std::vector<TcpStream> tcp_streams;
    std::vector<UdpStream> udp_streams;
    for (const auto& host : app.streams) {
        // A disabled host gets no socket and needs no metrics entry.
        if (!host.enabled) continue;
        const auto metrics = app.stream_metrics.find(host.id);
        // An enabled host without its metrics entry stops the start-up, since the serving task is
        // handed that entry.
        if (metrics == app.stream_metrics.end()) return base::fail("missing stream metrics registry entry");
        // The worker index comes from the number of UDP hosts bound so far: with 4 workers, five
        // hosts land on contexts 0, 1, 2, 3 and 0. TCP and disabled hosts do not advance it. UDP
        // hosts skip the demo overlap test because the demo backend listens on TCP, whose ports
        // are separate.
        if (host.protocol == stream::Protocol::udp) {
            // Each UDP host lives on one worker with its sessions; hosts are spread over the workers.
            auto& worker = workers.context(udp_streams.size() % workers.size());
            auto bound = stream::bind_udp(worker, host.listen);
            if (!bound) {
                return std::unexpected(
                    std::move(bound.error())
                        .context("cannot bind UDP stream {} on {}", host.id, net::to_string(host.listen)));
            }
            // The loop runs by reference, so &host stays valid after this iteration. The metrics
            // pointer is shared with the registry, not taken from it.
            udp_streams.push_back({&host, std::move(*bound), metrics->second});
            continue;
        }
        if (options.demo && vhost::socket_overlap(host.listen, options.demo_listen)) {
            return base::fail("TCP stream listener conflicts with demo backend");
        }
        auto bound = bind(workers, host.listen,
                          fmt::format("cannot bind TCP stream {} on {}", host.id, net::to_string(host.listen)));
        if (!bound) return std::unexpected(std::move(bound.error()));
        tcp_streams.push_back({&host, std::move(*bound), metrics->second});
    }
    // Set together with its token when the exporter is enabled; empty means no exporter task is
    // spawned.
    std::optional<server::Listener> exporter;
    std::optional<prometheus::BearerToken> exporter_token;
    if (app.prometheus.enabled) {
        // Obtained before the bind, so a token that cannot be had fails the start-up and the
        // exporter never runs without one.
        auto token = app.prometheus.token();
        if (!token) return std::unexpected(std::move(token.error()));
        exporter_token = std::move(*token);
        if (options.demo && vhost::socket_overlap(app.prometheus.listen, options.demo_listen)) {
            return base::fail("metrics exporter overlaps demo origin");
        }
        auto bound = bind(workers, app.prometheus.listen, "cannot bind Prometheus exporter");
        if (!bound) return std::unexpected(std::move(bound.error()));
        exporter = std::move(*bound);
    }
    // The address comes from the start-up result, not from the options.
    auto admin = bind(workers, started.admin_address, "cannot bind admin listener");
    if (!admin) return std::unexpected(std::move(admin.error()));
    std::optional<server::Listener> demo;
    if (options.demo) {
        auto bound = bind(workers, options.demo_listen, "cannot bind demo backend");
        if (!bound) return std::unexpected(std::move(bound.error()));
        demo = std::move(*bound);
    }

    // Spawning.
    const auto grace = base::saturating_seconds(options.shutdown_timeout_secs);
    // One semaphore for all the frontends: with max_connections 100, two frontends draw on the
    // same 100 permits, not 100 each. The HTTP/3, stream, admin, exporter and demo tasks are not
    // given it.
    auto permits = base::Semaphore::create(options.max_connections);
    // Frontends and HTTP/3 endpoints share this router, so a request meets the same services over
    // either transport.
    const auto proxy = proxy::router(runtime::proxy_services(started.app));
    for (std::size_t i = 0; i < frontends.size(); ++i) {
        server::Http1Settings http1;
        http1.body_idle_timeout = app.body_idle_timeout;
        // The listener is moved out, so `frontends[i]` must not be used afterwards. Router,
        // permits and snapshots are passed as shared copies, because later iterations need them
        // too.
        listeners.spawn(
            control, server::serve_frontend(std::move(frontends[i]), grace, proxy, app.shutdown, permits, app.metrics,
                                            http1, frontend_tls[i], frontend_h2c[i], snapshots));
    }
    for (auto& bound : http3_endpoints) {
        http3::Services services{.router = proxy,
                                 .snapshots = snapshots,
                                 .metrics = app.metrics,
                                 .shutdown = app.shutdown,
                                 .head_timeout = app.upstream_timeout,
                                 .send_timeout = app.body_idle_timeout,
                                 .shutdown_timeout = grace};
        listeners.spawn(control, http3::serve(std::move(bound), std::move(services)));
    }
    // TCP streams receive the grace period for their shutdown; the UDP tasks below get only the
    // shutdown token.
    for (auto& bound : tcp_streams) {
        listeners.spawn(control, stream::serve_tcp(std::move(bound.listener), *bound.host, grace, app.shutdown,
                                                   std::move(bound.metrics)));
    }
    for (auto& bound : udp_streams) {
        listeners.spawn(
            control, stream::serve_udp(*bound.host, std::move(bound.socket), std::move(bound.metrics), app.shutdown));
    }
    auto admin_router = admin::router(started.app, app.metrics);
    // With TLS on, the same port also takes plain HTTP connections, which go to a router that
    // redirects to HTTPS. Without it, the panel itself is served in plain HTTP.
    if (started.admin_tls) {
        listeners.spawn(control, server::serve_tls_with_plain_redirect(
                                     std::move(*admin), grace, std::move(admin_router), admin::https_redirect_router(),
                                     app.shutdown, started.admin_tls, 32));
    } else {
        listeners.spawn(control, server::serve(std::move(*admin), grace, std::move(admin_router), app.shutdown, 32));
    }
    if (exporter) {
        // Exporter connections are not public traffic: they count in no connection counter.
        listeners.spawn(control,
                        server::serve(std::move(*exporter), grace,
                                      prometheus::router(started.app, std::move(exporter_token)), app.shutdown, 16));
    }
    if (demo) {
        listeners.spawn(control, server::serve(std::move(*demo), grace, demo::router(), app.shutdown, 256));
    }

    // Banner.
    std::string banner = fmt::format("\n  ZelGate {}\n\n", kVersion);
    // Reached only when all sockets are bound, so the addresses printed are ones this process
    // holds.
    for (const auto& binding : app.startup_listeners) {
        banner += fmt::format("  Frontend: {}://{}  ({})\n", binding.tls ? "https" : "http",
                              net::to_string(binding.address), protocols(binding));
    }
    for (const auto& host : app.streams) {
        // The same filter as in the bind loop, so the banner lists just the streams that have a
        // socket.
        if (!host.enabled) continue;
        banner += fmt::format("  Stream: {}://{} -> {}  ({})\n", host.protocol == stream::Protocol::udp ? "udp" : "tcp",
                              net::to_string(host.listen), net::to_string(host.upstream), host.id);
    }
    const bool admin_tls = app.administration.tls;
    banner += fmt::format("  Panel:  {}://{}\n", admin_tls ? "https" : "http", net::to_string(started.admin_address));
    std::fwrite(banner.data(), 1, banner.size(), out);
    // Emptied because the rest of the banner is built in the same string; otherwise the first part
    // would be written twice.
    banner.clear();
    if (started.remote_admin && !admin_tls) {
        // Pushes out the first part before the warning is logged, so the panel address is not left
        // in the stdio buffer while the warning appears.
        std::fflush(out);
        base::logging::get("zel_gate")
            ->warn(
                "REMOTE ADMIN ENABLED OVER PLAIN HTTP: credentials and session cookies can be exposed; restrict access "
                "with a firewall/private network and prefer a protected tunnel");
    }
    if (app.prometheus.enabled) {
        banner += fmt::format("  Metrics: http://{}{}\n", net::to_string(app.prometheus.listen), app.prometheus.path);
    }
    // With no administrator yet, the banner gives the two commands that create one, including the
    // data directory so they act on this instance.
    if (started.admin_missing) {
        banner += fmt::format("  Setup:  zel-gate --data-dir {} admin setup-token\n", data_dir_text);
        banner += fmt::format("          Or: zel-gate --data-dir {} admin init --username YOUR_NAME\n", data_dir_text);
    } else {
        banner += "  Sign in with your administrator account.\n";
    }
    banner += fmt::format("  Data:   {}\n  Stop:   Ctrl+C\n\n", data_dir_text);
    std::fwrite(banner.data(), 1, banner.size(), out);
    std::fflush(out);

    // Gathered over all the frontends first, so several public addresses give one warning. Only
    // frontends count: a public stream or admin address does not trigger it.
    bool public_binding = false;
    for (const auto& binding : app.startup_listeners) public_binding = public_binding || !is_loopback(binding.address);
    if (public_binding) {
        base::logging::get("zel_gate")
            ->warn(
                "public binding enabled: development release; configure host/route ACLs and trusted certificates "
                "before "
                "exposure");
    }
    // Success means bound and spawned, not finished; the tasks' results are collected later
    // through `listeners`.
    return {};
}

}  // namespace cli
