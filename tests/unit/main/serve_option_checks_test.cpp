#include <gtest/gtest.h>

#include <functional>

#include "main/serve_option_checks.h"
#include "unit/main/addresses.h"

namespace cli {
namespace {

struct Case {
    const char* name;
    std::function<void(net::SocketAddress& admin, ServeOptions&)> change;
    const char* error;  // nullptr: accepted
};

TEST(ServeOptionChecks, RefuseInOrderWithTheirMessages) {
    const std::vector<Case> cases = {
        {"defaults", [](auto&, auto&) {}, nullptr},
        {"proxy port 0", [](auto&, auto& o) { o.proxy_listen = address("0.0.0.0:0"); },
         "listener ports must be nonzero"},
        {"admin port 0", [](auto& a, auto&) { a = address("127.0.0.1:0"); }, "listener ports must be nonzero"},
        {"ports before limits",
         [](auto&, auto& o) {
             o.proxy_listen = address("127.0.0.1:0");
             o.max_connections = 0;
         },
         "listener ports must be nonzero"},
        {"4096 connections", [](auto&, auto& o) { o.max_connections = 4096; }, nullptr},
        {"4096 in flight", [](auto&, auto& o) { o.max_inflight = 4096; }, nullptr},
        {"1 of each", [](auto&, auto& o) { o.max_connections = o.max_inflight = 1; }, nullptr},
        {"4097 connections", [](auto&, auto& o) { o.max_connections = 4097; }, "limits must be 1..4096"},
        {"0 connections", [](auto&, auto& o) { o.max_connections = 0; }, "limits must be 1..4096"},
        {"0 in flight", [](auto&, auto& o) { o.max_inflight = 0; }, "limits must be 1..4096"},
        {"4097 in flight", [](auto&, auto& o) { o.max_inflight = 4097; }, "limits must be 1..4096"},
        {"limits before timeouts",
         [](auto&, auto& o) {
             o.max_inflight = 0;
             o.shutdown_timeout_secs = 0;
         },
         "limits must be 1..4096"},
        {"upstream timeout 0", [](auto&, auto& o) { o.upstream_timeout_secs = 0; }, "timeouts must be positive"},
        {"body timeout 0", [](auto&, auto& o) { o.body_idle_timeout_secs = 0; }, "timeouts must be positive"},
        {"websocket timeout 0", [](auto&, auto& o) { o.websocket_idle_timeout_secs = 0; }, "timeouts must be positive"},
        {"shutdown timeout 0", [](auto&, auto& o) { o.shutdown_timeout_secs = 0; }, "timeouts must be positive"},
        {"timeouts before port clash",
         [](auto&, auto& o) {
             o.shutdown_timeout_secs = 0;
             o.proxy_listen = address("127.0.0.1:9090");
         },
         "timeouts must be positive"},
        {"proxy on the admin port of another address",
         [](auto&, auto& o) { o.proxy_listen = address("127.0.0.2:9090"); }, "admin and proxy ports must differ"},
        {"tls on the proxy port", [](auto&, auto& o) { o.tls_listen = address("127.0.0.1:8080"); },
         "TLS listener port must be nonzero and differ from HTTP/admin"},
        {"tls on the admin port", [](auto&, auto& o) { o.tls_listen = address("[::1]:9090"); },
         "TLS listener port must be nonzero and differ from HTTP/admin"},
        {"tls port 0", [](auto&, auto& o) { o.tls_listen = address("127.0.0.1:0"); },
         "TLS listener port must be nonzero and differ from HTTP/admin"},
        {"tls elsewhere", [](auto&, auto& o) { o.tls_listen = address("0.0.0.0:8443"); }, nullptr},
        {"demo address ignored without --demo", [](auto&, auto& o) { o.demo_listen = address("0.0.0.0:0"); }, nullptr},
        {"demo default", [](auto&, auto& o) { o.demo = true; }, nullptr},
        {"demo on ::1",
         [](auto&, auto& o) {
             o.demo = true;
             o.demo_listen = address("[::1]:9000");
         },
         nullptr},
        {"demo on 127.9.9.9",
         [](auto&, auto& o) {
             o.demo = true;
             o.demo_listen = address("127.9.9.9:9000");
         },
         nullptr},
        {"demo on ::2",
         [](auto&, auto& o) {
             o.demo = true;
             o.demo_listen = address("[::2]:9000");
         },
         "demo must bind to a nonzero loopback port"},
        {"demo on 0.0.0.0",
         [](auto&, auto& o) {
             o.demo = true;
             o.demo_listen = address("0.0.0.0:9000");
         },
         "demo must bind to a nonzero loopback port"},
        {"demo port 0",
         [](auto&, auto& o) {
             o.demo = true;
             o.demo_listen = address("127.0.0.1:0");
         },
         "demo must bind to a nonzero loopback port"},
        {"demo on the proxy port",
         [](auto&, auto& o) {
             o.demo = true;
             o.demo_listen = address("127.0.0.1:8080");
         },
         "demo port must differ from proxy/admin"},
        {"demo on the admin port",
         [](auto&, auto& o) {
             o.demo = true;
             o.demo_listen = address("127.0.0.3:9090");
         },
         "demo port must differ from proxy/admin"},
        {"demo on the tls port",
         [](auto&, auto& o) {
             o.demo = true;
             o.tls_listen = address("127.0.0.1:9443");
             o.demo_listen = address("127.0.0.1:9443");
         },
         "demo port must differ from proxy/admin"},
    };

    for (const auto& c : cases) {
        net::SocketAddress admin = v4(127, 0, 0, 1, 9090);
        ServeOptions options;
        c.change(admin, options);
        auto checked = check_serve_options(admin, options);
        if (c.error) {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().message(), c.error) << c.name;
        } else {
            EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
        }
    }
}

}  // namespace
}  // namespace cli
