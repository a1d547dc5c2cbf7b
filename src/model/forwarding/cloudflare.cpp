/*
 * Accepts a client address from cf_connecting_ip only when the socket peer itself lies in one of
 * the fixed edge networks. The network texts are parsed on the first call into a static vector
 * that later calls share. A peer outside those networks, a value that is absent or not textual,
 * and text that is no IP address all give nothing.
 */
#include "model/forwarding/cloudflare.h"

#include <cstdlib>

#include "model/forwarding/context.h"

namespace forwarding {

const std::vector<net::Cidr>& cloudflare_networks() {
    static const std::vector<net::Cidr> networks = [] {
        std::vector<net::Cidr> out;
        out.reserve(CLOUDFLARE_NETWORKS.size());
        for (std::string_view text : CLOUDFLARE_NETWORKS) {
            auto network = net::parse_cidr(text);
            // The texts are fixed above; a failure here is a build fault ("static Cloudflare CIDR").
            if (!network) std::abort();
            out.push_back(*network);
        }
        return out;
    }();
    return networks;
}

std::optional<net::IpAddress> cloudflare_client_ip(const http::Headers& request_headers,
                                                   const net::SocketAddress& peer) {
    const net::IpAddress edge = canonical(peer.ip);
    bool from_edge = false;
    for (const net::Cidr& network : cloudflare_networks()) {
        if (network.contains(edge)) {
            from_edge = true;
            break;
        }
    }
    if (!from_edge) return std::nullopt;
    const auto value = request_headers.single(http::Token::cf_connecting_ip);
    if (!value || !http::is_textual(*value)) return std::nullopt;
    auto address = net::parse_ip_address(http::trim_ows(*value));
    if (!address) return std::nullopt;
    return canonical(*address);
}

}  // namespace forwarding
