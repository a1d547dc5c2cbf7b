#include "examples.h"

#include <algorithm>
#include <iterator>

namespace reference {

namespace {

struct Example {
    std::string_view section;
    std::string_view json;
};

constexpr Example kExamples[] = {
    {"administration", R"({"listen": "127.0.0.1:9090", "allowed_hosts": ["gate.example.com"]})"},
    {"logging", R"({"file": {"enabled": true, "path": "/var/log/zelgate/access.jsonl"}})"},
    {"prometheus", R"({"enabled": true, "listen": "127.0.0.1:9100", "allowed_cidrs": ["127.0.0.0/8"]})"},
    {"listeners", R"({"endpoints": [
        {"id": "http", "name": "HTTP", "binding": {"address": "0.0.0.0:80"}},
        {"id": "https", "name": "HTTPS", "binding": {"address": "0.0.0.0:443", "tls": true, "http2": true}}]})"},
    {"docker_agents", R"({"agents": [{"id": "host1", "name": "Docker host", "endpoint": "https://10.0.0.5:9443",
        "token": "a-long-random-token-shared-with-the-agent", "base_domain": "apps.example.com",
        "listener_ids": ["https"], "assignments": [{"service_key": "whoami", "hostname": "whoami"}]}]})"},
    {"streams", R"([{"id": "ssh", "protocol": "tcp", "listen": "0.0.0.0:2222", "upstream": "10.0.0.7:22"}])"},
    {"redirects", R"([{"id": "old-site", "frontend": {"hosts": ["old.example.com"], "listener_ids": ["http"]},
        "rules": [{"id": "all", "target_type": "host", "target": "www.example.com", "status_code": 301}]}])"},
    {"not_found_hosts", R"([{"id": "parked", "frontend": {"hosts": ["parked.example.com"], "listener_ids": ["http"]},
        "page": {"kind": "builtin", "status": 404}}])"},
    {"cache", R"({"enabled": true, "max_bytes": 268435456, "default_ttl_seconds": 60, "expose_status": true})"},
    {"transform", R"({"enabled": true})"},
    {"pages", R"({"errors": {"502": {"kind": "html", "html": "<h1>Back in a minute</h1>"}}})"},
    {"compression", R"({"gzip": true, "br": true, "zstd": true})"},
    {"server_header", R"({"mode": "custom", "value": "edge"})"},
    {"diagnostic_headers", R"({"request_id": true})"},
    {"forwarding", R"({"trusted_proxies": ["10.0.0.0/8"]})"},
    {"tls", R"({"certificates": [{"id": "site", "hosts": ["app.example.com"], "cert_file": "site.pem",
        "key_file": "site.key"}]})"},
    {"vhosts", R"([{"id": "app", "frontend": {"hosts": ["app.example.com"], "listener_ids": ["http"]},
        "backends": [{"id": "app1", "url": "http://127.0.0.1:3000", "allow_private": true}],
        "routes": [{"id": "root"}]}])"},
    {"host_policies", R"([{"hosts": ["*.internal.example.com"],
        "acl": {"default": "deny", "rules": [{"network": "10.0.0.0/8", "action": "allow"}]}}])"},
    {"acl_profiles", R"([{"id": "office", "name": "Office",
        "acl": {"default": "deny", "rules": [{"network": "192.0.2.0/24", "action": "allow"}]}}])"},
    {"headers", R"({"response": [{"op": "set", "name": "x-served-by", "value": "zelgate"}]})"},
};

}  // namespace

std::optional<std::string_view> example_of(std::string_view section) {
    const auto found = std::ranges::find(kExamples, section, &Example::section);
    if (found == std::end(kExamples)) return std::nullopt;
    return found->json;
}

}  // namespace reference
