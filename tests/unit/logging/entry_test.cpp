#include "logging/entry.h"

#include <string>

#include <gtest/gtest.h>

#include "json/value.h"
#include "json/write.h"

namespace {

using logging::LogEntry;

LogEntry full_entry() {
    LogEntry e;
    e.vhost = "app";
    e.route = "api";
    e.cache_effective_enabled = true;
    e.transform_effective_enabled = false;
    e.backend = "b1";
    e.id = 42;
    e.time_ms = 1'700'000'000'123;
    e.method = "GET";
    e.host = "app.example";
    e.path = "/x?\"q\"\\";
    e.http_version = "HTTP/1.1";
    e.transport = "tls";
    e.websocket_bootstrap = "h1-upgrade";
    e.websocket_phase = "tunnel_closed";
    e.websocket_error = "idle_timeout";
    e.h3_reset_code = "H3_REQUEST_CANCELLED";
    e.upstream_status = 502;
    e.upstream_error = "connect refused\t\x01";
    e.client_ip = "203.0.113.7";
    e.status = 502;
    e.duration_ms = 15;
    e.request_bytes = 3;
    e.response_bytes = 4096;
    e.outcome = "proxy_or_upstream_error";
    e.cache = "BYPASS";
    e.cache_reason = "request_upgrade";
    return e;
}

TEST(LogEntryJson, FullEntryHasEveryMemberInByteOrderOfNames) {
    EXPECT_EQ(json::to_compact(logging::full_form(full_entry())),
              R"({"backend":"b1","cache":"BYPASS","cache_effective_enabled":true,"cache_reason":"request_upgrade",)"
              R"("client_ip":"203.0.113.7","duration_ms":15,"h3_reset_code":"H3_REQUEST_CANCELLED",)"
              R"("host":"app.example","http_version":"HTTP/1.1","id":42,"method":"GET",)"
              R"("outcome":"proxy_or_upstream_error","path":"/x?\"q\"\\","request_bytes":3,"response_bytes":4096,)"
              R"("route":"api","status":502,"time_ms":1700000000123,"transform_effective_enabled":false,)"
              R"("transport":"tls","upstream_error":"connect refused\t\u0001","upstream_status":502,"vhost":"app",)"
              R"("websocket_bootstrap":"h1-upgrade","websocket_error":"idle_timeout","websocket_phase":"tunnel_closed"})");
}

TEST(LogEntryJson, AbsentOptionalsAreWrittenAsNull) {
    LogEntry e;
    e.method = "HEAD";
    e.host = "h";
    e.path = "/";
    e.http_version = "HTTP/1.0";
    e.transport = "tcp";
    e.status = 404;
    EXPECT_EQ(json::to_compact(logging::full_form(e)),
              R"({"backend":null,"cache":"-","cache_effective_enabled":null,"cache_reason":"","client_ip":null,)"
              R"("duration_ms":0,"h3_reset_code":null,"host":"h","http_version":"HTTP/1.0","id":0,"method":"HEAD",)"
              R"("outcome":"complete","path":"/","request_bytes":0,"response_bytes":0,"route":null,"status":404,)"
              R"("time_ms":0,"transform_effective_enabled":null,"transport":"tcp","upstream_error":null,)"
              R"("upstream_status":null,"vhost":null,"websocket_bootstrap":null,"websocket_error":null,)"
              R"("websocket_phase":null})");
}

TEST(LogEntryJson, LargestNumbersStayUnsignedIntegers) {
    LogEntry e;
    e.id = UINT64_MAX;
    e.status = 65535;
    e.upstream_status = 65535;
    const auto value = logging::full_form(e);
    const auto& object = value.as_object();
    EXPECT_EQ(object.size(), 26u);
    EXPECT_EQ(object.at("id").as_uint64(), UINT64_MAX);
    EXPECT_EQ(json::to_compact(object.at("status")), "65535");
    EXPECT_EQ(json::to_compact(object.at("upstream_status")), "65535");
}

TEST(LogEntryJson, CopiesAreIndependentValues) {
    LogEntry a = full_entry();
    LogEntry b = a;
    b.path = "/other";
    b.vhost.reset();
    EXPECT_EQ(a, full_entry());
    EXPECT_NE(a, b);
}

}  // namespace
