/*
 * Compiles a JSON document into a snapshot, builds a router over it and drives single requests
 * through that router, so a test can check both the reply and what the backend stage received.
 * load() must come first: it compiles and then calls build(), which hands the shared members to
 * the router. run() then adds the connection facts and turns the io_context until the request is
 * done. The limiter, metrics, logs and Basic authentication state live in the fixture, so their
 * counts carry over between runs and rebuilds.
 */
#pragma once
// A pipeline under test: a compiled document, the services around it, a scripted backend stage
// and requests run through the router's handle() on a private io_context.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/blocking_pool.h"
#include "basic_auth/gate.h"
#include "http/body.h"
#include "logging/logs.h"
#include "metrics/metrics.h"
#include "proxy/flow.h"
#include "proxy/router.h"
#include "proxy/services.h"
#include "server/extensions.h"
#include "unit/config/compile_fakes.h"
#include "unit/http3/bindings.h"
#include "unit/config/document_builder.h"

namespace proxy_test {

namespace asio = boost::asio;
using namespace compile_test;

// Routers hold this source rather than a snapshot, so set() also changes what an already built
// router loads next. A caller still holding the earlier shared pointer keeps that snapshot alive.
class FixedSnapshot final : public proxy::SnapshotSource {
public:
    explicit FixedSnapshot(std::shared_ptr<const config::Snapshot> snapshot) : snapshot_(std::move(snapshot)) {}
    std::shared_ptr<const config::Snapshot> load() const override { return snapshot_; }
    void set(std::shared_ptr<const config::Snapshot> snapshot) { snapshot_ = std::move(snapshot); }

private:
    std::shared_ptr<const config::Snapshot> snapshot_;
};

// What the stage saw of a request that reached it.
struct Seen {
    std::string target;
    std::string x_request_id;
    std::string host;
    // Empty when the flow has no exchange as well as when the exchange has no client address.
    std::optional<std::string> client_ip;
    std::string body;
    // Set only when read_body is on and the read failed; body then stays empty.
    std::optional<std::string> body_error;
    std::string route;
};

// The backend stage the tests script: it records the request (reading its body when asked)
// and answers with what `answer` builds.
class ScriptedStage final : public proxy::BackendStage {
public:
    // Runs after the request was pushed to seen, so seen.back() is the current request inside a
    // test's replacement.
    std::function<http::Response(proxy::Flow&)> answer = [](proxy::Flow&) {
        http::Response r;
        r.body = http::Body::from_static("backend says hi");
        return r;
    };
    // While this is false, Seen::body stays empty even for a request that carried a body.
    bool read_body = false;
    std::vector<Seen> seen;

    asio::awaitable<http::Response> exchange(proxy::Flow& flow) override {
        Seen s;
        s.target = flow.request.target;
        s.x_request_id = std::string(flow.request.headers.get(http::Token::x_request_id).value_or(""));
        s.host = flow.host;
        s.route = flow.route() ? flow.route()->id : "";
        s.client_ip = flow.exchange ? flow.exchange->client_ip.get() : std::nullopt;
        if (read_body) {
            // The limit passed is 1 << 20, or 1048576 bytes. A failed read is recorded and the
            // stage still answers, so the test sees both the error and a response.
            auto body = co_await http::read_to_string(flow.request.body, 1 << 20);
            if (body) {
                s.body = *body;
            } else {
                s.body_error = body.error().message();
            }
        }
        seen.push_back(std::move(s));
        co_return answer(flow);
    }
};

struct Answer {
    http::Response response;
    // Why the proxy answered itself, as recorded on the exchange (none: it did not).
    proxy::Reason reason = proxy::Reason::none;
    std::string body;
    std::optional<std::string> body_error;

    // A missing header and an empty one both give ""; has() tells them apart.
    std::string header(http::HeaderName name) const { return std::string(response.headers.get(name).value_or("")); }
    bool has(http::HeaderName name) const { return response.headers.contains(name); }
};

// A header list passed by the caller replaces the default host instead of adding to it. Fields are
// appended, so naming "host" twice yields a request with two host fields.
inline http::Request request(std::string target,
                             std::vector<std::pair<std::string, std::string>> headers = {{"host", "app.example.com"}},
                             http::Version version = http::kHttp11, http::Method method = http::MethodKind::get) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.version = version;
    for (auto& [name, value] : headers) r.headers.append(std::string_view(name), value);
    return r;
}

class Pipeline : public ::testing::Test {
protected:
    // The standard listeners ("http" 127.0.0.1:8080, "https" 127.0.0.1:8443 TLS, ...).
    void load(const std::string& json) {
        auto services = fakes_.services();
        services.metrics = &metrics_builder_;
        const config::StartupAddresses startup{.http = addr("127.0.0.1:8080"), .https = std::nullopt};
        // A second load() compiles against the snapshot now active; the first one has none and
        // passes null.
        auto compiled = config::compile_with_active(read_document(json), 7, test_policy(), startup,
                                                    snapshot_ ? snapshot_->load().get() : nullptr, {}, services);
        // ASSERT_TRUE leaves load() but not the calling test. A document that fails to compile
        // therefore leaves the previous snapshot and router in place.
        ASSERT_TRUE(compiled) << compiled.error().joined();
        if (snapshot_) {
            snapshot_->set(*compiled);
        } else {
            snapshot_ = std::make_shared<FixedSnapshot>(*compiled);
        }
        build();
    }

    // The router gets copies of the shared pointers, so a member replaced afterwards, such as
    // geoip_, takes effect only after another build(). Each call makes a new in-flight limit,
    // while the limiter and the other counters are reused.
    void build(std::size_t inflight = 16) {
        proxy::Services services;
        services.snapshots = snapshot_;
        services.metrics = metrics_;
        services.logs = logs_;
        services.inflight = std::make_shared<proxy::InflightLimit>(inflight);
        services.body_idle_timeout = std::chrono::seconds(30);
        // This copies the table, so later changes to bindings_ do not reach a router that is
        // already built.
        services.listener_bindings = std::make_shared<const http3::ListenerTable>(bindings_);
        services.backend = stage_;
        services.geoip = geoip_;
        services.limiter = limiter_;
        services.basic_auth_limits = basic_auth_limits_;
        services.basic_auth_remembered = basic_auth_remembered_;
        services.basic_auth_permits = basic_auth_permits_;
        services.blocking = &blocking_;
        // Must be read before services is moved into the router.
        inflight_ = services.inflight;
        router_ = proxy::router(std::move(services));
    }

    // Runs one request through handle() with its connection facts; reads the whole body unless
    // `read` is false (the response is then returned with its body unread).
    Answer run(http::Request r, bool tls = false, bool read = true, std::string local = "127.0.0.1:8080") {
        // Tests that depend on the client, such as country tables, access lists and lockouts,
        // refer to this peer address.
        r.extensions.insert(server::PeerAddr{addr("192.0.2.50:40000")});
        r.extensions.insert(server::LocalAddr{addr(local)});
        r.extensions.insert(server::Transport{tls ? server::Transport::kTls : server::Transport::kCleartext});
        std::optional<Answer> out;
        // run_one() writes through a reference to the local out, so the context has to finish the
        // coroutine before this method returns. An exception escaping it is dropped by detached
        // and shows up as an empty out.
        asio::co_spawn(io_, run_one(router_, std::move(r), read, out), asio::detached);
        // A context that ran out of work stays stopped, and without restart() the second run() of
        // a test would return at once.
        io_.restart();
        io_.run();
        EXPECT_TRUE(out.has_value());
        return out ? std::move(*out) : Answer{};
    }

    static asio::awaitable<void> run_one(server::Router router, http::Request r, bool read,
                                         std::optional<Answer>& out) {
        Answer a;
        a.response = co_await router->handle(r);
        // The exchange sits in the request's extensions, so the reason must be read before the
        // request is reset below. Without an exchange the reason stays none.
        if (const auto* exchange = r.extensions.get<std::shared_ptr<proxy::body::Exchange>>()) {
            a.reason = (*exchange)->reason.load();
        }
        r = http::Request();  // the connection drops the request (and its extensions) after the head
        if (read) {
            // Read after the request is gone, so a response body that still needs the request
            // fails here as it would on a connection.
            auto body = co_await http::read_to_string(a.response.body, 1 << 24);
            if (body) {
                a.body = std::move(*body);
            } else {
                a.body_error = body.error().message();
            }
        }
        out.emplace(std::move(a));
    }

    // Asks for 100 entries, copies them and reverses the order in which recent_limit() returned
    // them.
    std::vector<logging::LogEntry> entries() const {
        std::vector<logging::LogEntry> recent;
        for (const auto& entry : logs_->recent_limit(100)) recent.push_back(*entry);
        std::reverse(recent.begin(), recent.end());
        return recent;
    }

    const metrics::VhostMetrics& vhost_counters(const std::string& id) const {
        // The pointer returned by load() is a temporary, but snapshot_ keeps the snapshot alive
        // behind the reference. Fetch the counters again after another load(). An unknown id
        // throws from at().
        const auto& handle = snapshot_->load()->vhost_metrics.at(id);
        return dynamic_cast<const metrics::VhostMetrics&>(*handle);
    }

    FakeServices fakes_;
    metrics::Builder metrics_builder_;
    std::shared_ptr<FixedSnapshot> snapshot_;
    std::shared_ptr<metrics::Metrics> metrics_ = std::make_shared<metrics::Metrics>();
    std::shared_ptr<logging::Logs> logs_ = std::make_shared<logging::Logs>(logging::Settings{});
    std::shared_ptr<ScriptedStage> stage_ = std::make_shared<ScriptedStage>();
    std::shared_ptr<proxy::InflightLimit> inflight_;
    http3::ListenerTable bindings_;
    // Null unless a test assigns a lookup and calls build() again.
    std::shared_ptr<const geoip::CountryLookup> geoip_;
    std::shared_ptr<rate_limit::Limiter> limiter_ = std::make_shared<rate_limit::Limiter>();
    std::shared_ptr<basic_auth::Limits> basic_auth_limits_ = std::make_shared<basic_auth::Limits>();
    std::shared_ptr<basic_auth::Remembered> basic_auth_remembered_ = std::make_shared<basic_auth::Remembered>();
    std::shared_ptr<base::Semaphore> basic_auth_permits_ = base::Semaphore::create(basic_auth::kVerificationPermits);
    server::Router router_;
    asio::io_context io_;
    // Joined before the io_context goes: its threads may still hold the context's executor.
    base::BlockingPool blocking_{2};
};

// One vhost "app" serving app.example.com on the cleartext and the TLS listener.
inline std::string app_document(std::string_view vhost_extra = "", std::string_view document_extra = "") {
    // Both extras are JSON members without surrounding braces, such as "force_ssl":true; the first
    // goes into the vhost, the second into the document.
    return document({vhost_json("app", {"app.example.com"}, {"http", "https"}, {}, vhost_extra)}, document_extra);
}

}  // namespace proxy_test
