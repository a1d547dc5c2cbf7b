#pragma once
// Listener bindings for the tests of the Alt-Svc advertisement.

#include <cstdint>
#include <optional>
#include <string_view>

#include "model/vhost/listener.h"
#include "net/address.h"

namespace http3_test {

// A binding on `address`, with an HTTP/3 record advertising `alt_svc_max_age` or none.
inline vhost::Listener binding(std::string_view address, std::optional<std::uint64_t> alt_svc_max_age,
                               bool tls = true) {
    vhost::Listener b;
    b.address = *net::parse_socket_address(address);
    b.tls = tls;
    if (alt_svc_max_age) {
        b.http3.emplace();
        b.http3->alt_svc_max_age = *alt_svc_max_age;
    }
    return b;
}

}  // namespace http3_test
