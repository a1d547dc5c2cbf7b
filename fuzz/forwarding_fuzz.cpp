// Fuzzes the forwarding headers a trusted peer sends (Forwarded, X-Forwarded-For,
// X-Forwarded-Proto, X-Real-IP, ...) with the host value and the target. Input: one flag byte,
// then "name:value" lines. Reading never crashes; a context that is made writes exactly one
// value of each forwarding header, every value writable on the wire, and the client address
// never in IPv4-mapped form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/headers.h"
#include "model/forwarding/compiled.h"
#include "model/forwarding/context.h"
#include "net/cidr.h"

namespace fuzz {

namespace {

const forwarding::Compiled& compiled(bool trust_proto) {
    static const auto make = [](bool proto) {
        forwarding::Compiled c;
        c.trusted_proxies = {*net::parse_cidr("127.0.0.0/8"), *net::parse_cidr("::1/128"),
                             *net::parse_cidr("10.0.0.0/8")};
        c.trust_forwarded_proto = proto;
        return c;
    };
    static const forwarding::Compiled with_proto = make(true), without = make(false);
    return trust_proto ? with_proto : without;
}

}  // namespace

int forwarding_one(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = bytes[0];
    std::string_view rest(reinterpret_cast<const char*>(bytes + 1), size - 1);

    http::Headers headers;
    std::string_view host = "example.test";
    std::string_view target = "/";
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
        if (name == "@host") {
            host = value;
        } else if (name == "@target") {
            target = value;
        } else if (http::is_valid_header_name(name) && http::is_valid_header_value(value)) {
            headers.append(name, value);
        }
    }
    for (std::size_t i = 0; i < headers.size(); ++i) (void)forwarding::parse_node(headers.value_at(i));

    const auto peer = *net::parse_socket_address((flags & 1) != 0 ? "[::ffff:127.0.0.1]:4000" : "127.0.0.1:4000");
    const auto local = *net::parse_socket_address("127.0.0.2:8080");
    auto context = compiled((flags & 2) != 0).context(headers, peer, local, (flags & 4) != 0, host, target, nullptr);
    if (!context) return 0;
    if (context->client_ip.to_ipv4_mapped()) std::abort();

    http::Headers out = headers;
    if ((flags & 8) != 0) {
        context->apply_upstream(out, (flags & 16) != 0);
    } else {
        context->apply(out);
    }
    for (const char* name : {"x-forwarded-host", "x-forwarded-proto", "x-forwarded-port", "x-forwarded-uri"}) {
        if (out.count(name) != 1) std::abort();
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (!http::is_valid_header_value(out.value_at(i))) std::abort();
    }
    return 0;
}

}  // namespace fuzz

#ifndef ZG_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzz::forwarding_one(data, size);
}
#endif
