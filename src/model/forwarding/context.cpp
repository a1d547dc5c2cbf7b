/*
 * Works out who the client of a proxied request is and rewrites the forwarding headers to say so.
 * Compiled::context comes first: it reads a hop chain only from a trusted peer, cuts the chain
 * down to the client, then settles scheme, host and port. override_client_ip may then change the
 * client, and has to run before the headers are written to have an effect on them. The public
 * writers share one private routine that strips the old fields before it appends new ones.
 */
#include "model/forwarding/context.h"

#include <cstdint>
#include <vector>

#include "base/ascii.h"
#include "base/number_text.h"
#include "base/tokens.h"

#include "http/target.h"
#include "model/forwarding/compiled.h"

namespace forwarding {
namespace {

constexpr std::size_t kMaxHops = 32;
// Both limits cover the whole chain, across repeated header lines. Going over either one discards
// the chain entirely instead of shortening it.
constexpr std::size_t kMaxChainBytes = 4096;

// No control character other than tab, and no DEL.
bool valid_value(std::string_view value) {
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // The cast to unsigned keeps bytes from 0x80 up out of the "below 0x20" test where char is
        // signed, so they are accepted.
        if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
    }
    return true;
}

// One RFC 7239 element: its single "for" parameter, read as a node.
std::optional<net::IpAddress> forwarded_element_for(std::string_view element) {
    std::optional<net::IpAddress> found;
    bool seen_for = false;
    const bool ok = base::for_each_piece(
        element, ';',
        [&](std::string_view pair) {
            const auto eq = pair.find('=');
            if (eq == std::string_view::npos) return false;
            // Other parameters are passed over by returning true; their values are not examined.
            if (!base::iequals_ascii(base::trim_ascii(pair.substr(0, eq)), "for")) return true;
            if (seen_for) return false;
            seen_for = true;
            found = parse_node(pair.substr(eq + 1));
            return found.has_value();
        },
        std::string_view{});
    if (!ok || !seen_for) return std::nullopt;
    return found;
}

// The hops a trusted peer names, in header order; empty when the source is unusable.
std::vector<net::IpAddress> forwarded_hops(const http::Headers& headers) {
    // Mere presence of x-forwarded-for selects it. If it then turns out to be malformed, the
    // result is empty and the forwarded header is not tried as a substitute.
    const bool use_xff = headers.contains(http::Token::x_forwarded_for);
    const http::Token source = use_xff ? http::Token::x_forwarded_for : http::Token::forwarded;

    std::vector<net::IpAddress> hops;
    std::size_t total = 0;
    // Repeated lines of the same header continue one chain, so `hops` and `total` carry over from
    // line to line.
    for (std::size_t i = headers.find(source); i != http::Headers::npos; i = headers.find(source, i + 1)) {
        const std::string_view line = headers.value_at(i);
        total += line.size();
        // The size is checked before the line is split. Returning an empty list here also drops
        // hops already collected from earlier lines.
        if (total > kMaxChainBytes || !http::is_textual(line)) return {};
        const bool ok = base::for_each_piece(
            line, ',',
            [&](std::string_view piece) {
                if (hops.size() == kMaxHops) return false;
                const auto address = use_xff ? parse_node(piece) : forwarded_element_for(piece);
                // An entry such as "unknown" voids the chain and is not skipped: with a gap in the
                // list, the right-to-left search for the client could step past an untrusted hop
                // without noticing it.
                if (!address) return false;
                hops.push_back(*address);
                return true;
            },
            std::string_view{});
        if (!ok) return {};
    }
    return hops;
}

// The port of an authority text ("host", "host:port", "[v6]:port"): nothing when it has none
// (a bare trailing ":" included); an error when the port is not a 16-bit decimal number.
base::Result<std::optional<std::uint16_t>> authority_port(std::string_view authority) {
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    // In "[2001:db8::1]" the last colon lies before the bracket and belongs to the address, so
    // there is no port. In "[2001:db8::1]:8443" it follows the bracket and starts one.
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket))
        return std::optional<std::uint16_t>{};
    const std::string_view digits = authority.substr(colon + 1);
    if (digits.empty()) return std::optional<std::uint16_t>{};
    std::uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return base::fail("invalid forwarded host port");
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit also prevents overflow: `port` is at most 65535 before the
        // next step, which can therefore reach no more than 655359.
        if (port > 0xffff) return base::fail("invalid forwarded host port");
    }
    return std::optional<std::uint16_t>{static_cast<std::uint16_t>(port)};
}

// Names are compared byte for byte, so the caller has to pass them in lower case.
bool is_stripped_forwarding_header(std::string_view name) {
    return name == "forwarded" || name == "x-real-ip" || name == "x-original-url" || name == "x-original-method" ||
           name.starts_with("x-forwarded-");
}

}  // namespace

net::IpAddress canonical(const net::IpAddress& address) {
    if (auto v4 = address.to_ipv4_mapped()) return *v4;
    return address;
}

std::optional<net::IpAddress> parse_node(std::string_view entry) {
    std::string_view text = base::trim_ascii(entry);
    if (text.starts_with('"')) {
        // The length test is needed because a lone quote both starts and ends with the same
        // character, and would make the substring length wrap around.
        if (text.size() < 2 || !text.ends_with('"')) return std::nullopt;
        text = text.substr(1, text.size() - 2);
    }
    // A backslash would need quoted-pair decoding, which is not done here, and "%" introduces a
    // zone id. Either one refuses the entry before any address parser sees it.
    if (text.find_first_of("\\%") != std::string_view::npos) return std::nullopt;

    if (auto address = net::parse_ip_address(text)) return canonical(*address);
    if (auto socket = net::parse_socket_address(text)) return canonical(socket->ip);
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
        if (auto address = net::parse_ip_address(text.substr(1, text.size() - 2)); address && address->is_v6())
            return canonical(*address);
    }
    return std::nullopt;
}

std::string node(const net::IpAddress& address) {
    if (address.is_v4()) return net::to_string(address);
    return "\"[" + net::to_string(address) + "]\"";
}

base::Result<Context> Compiled::context(const http::Headers& request_headers, const net::SocketAddress& peer,
                                        const net::SocketAddress& local, bool tls, std::string_view host,
                                        std::string_view target, HostValidator request_host) const {
    Context context;
    context.peer = canonical(peer.ip);
    const bool peer_trusted = trusted(context.peer);
    // For an untrusted peer the headers are not read at all, so `hops` stays empty and the peer
    // becomes the client.
    if (peer_trusted) context.hops = forwarded_hops(request_headers);

    // The client is the first untrusted address from the right, or the left-most one; the hops
    // before it are dropped.
    if (trusted(context.peer)) {
        std::size_t client = 0;
        for (std::size_t i = context.hops.size(); i-- > 0;) {
            if (!trusted(context.hops[i])) {
                client = i;
                break;
            }
        }
        context.hops.erase(context.hops.begin(), context.hops.begin() + static_cast<std::ptrdiff_t>(client));
    } else {
        context.hops.clear();
    }
    context.client_ip = context.hops.empty() ? context.peer : context.hops.front();

    context.scheme = tls ? "https" : "http";
    // An absent value, or one other than exactly "http" or "https", leaves the scheme taken from
    // the connection. Assigning literals also means the `scheme` view never points into the
    // request headers.
    if (peer_trusted && trust_forwarded_proto) {
        const auto proto = request_headers.single(http::Token::x_forwarded_proto);
        if (proto == "http") context.scheme = "http";
        if (proto == "https") context.scheme = "https";
    }

    if (request_host != nullptr) {
        // An empty host skips this test but still goes to `request_host`, which decides whether it
        // is acceptable.
        if (!host.empty() && !http::is_textual(host)) return base::fail("invalid host value");
        if (auto checked = request_host(host); !checked) return base::fail(std::move(checked).error());
    }

    context.host = host;
    context.path_and_query = http::path_and_query(target);
    context.local = canonical(local.ip);
    context.port = local.port;
    // This has to follow the scheme choice, which supplies the default. With scheme https,
    // "example.com" reports 443 even if the proxy listens on 8080, while "example.com:8443"
    // reports 8443. Without this trust the local port stands.
    if (peer_trusted && trust_forwarded_proto) {
        auto host_port = ZG_TRY(authority_port(host));
        context.port = host_port ? *host_port : (context.scheme == "https" ? 443 : 80);
    }
    // Addresses and numbers are always usable; the host and the target come from the client.
    if (!valid_value(host) || !valid_value(context.path_and_query))
        return base::fail("invalid forwarding header value");
    return context;
}

std::string Context::request_url() const {
    std::string url;
    url.reserve(scheme.size() + 3 + host.size() + path_and_query.size());
    url.append(scheme).append("://").append(host).append(path_and_query);
    return url;
}

base::Status Context::override_client_ip(const net::IpAddress& address) {
    // `ip` is a copy, so `address` may refer to an element of `hops`. `head` may refer into `hops`
    // too and is not read after the insert, which can move the elements.
    const net::IpAddress ip = canonical(address);
    const net::IpAddress& head = hops.empty() ? peer : hops.front();
    if (head != ip) hops.insert(hops.begin(), ip);
    client_ip = ip;
    return {};
}

namespace {

void append_node(std::string& out, const net::IpAddress& address, std::string_view text) {
    if (address.is_v4()) {
        out += text;
    } else {
        out.append("\"[").append(text).append("]\"");
    }
}

void append_node(std::string& out, const net::IpAddress& address) {
    append_node(out, address, net::to_string(address));
}

// One reused buffer per thread for the values being written.
std::string& scratch() {
    // Each call on a thread returns this same string, emptied. Calling again while a value is
    // still being built would wipe it.
    thread_local std::string buffer;
    buffer.clear();
    return buffer;
}

}  // namespace

void Context::write(http::Headers& target, bool client_identity) const {
    // Stripping has to come before the appends, or it would remove the new fields as well. It also
    // runs when client identity is withheld, so values the client sent for those names do not get
    // through.
    target.remove_if([](const http::Headers::Field& field) { return is_stripped_forwarding_header(field.name); });
    if (client_identity) {
        // The peer appears in three fields; its text is made once.
        const std::string peer_text = net::to_string(peer);
        std::string& value = scratch();
        for (const net::IpAddress& hop : hops) {
            value.append("for=");
            append_node(value, hop);
            value.append(", ");
        }
        value.append("for=");
        append_node(value, peer, peer_text);
        value.append(";by=");
        append_node(value, local);
        value.append(";proto=").append(scheme).append(";host=\"").append(host).append("\"");
        target.append_unchecked(http::Token::forwarded, "forwarded", value);

        value.clear();
        // IPv6 addresses are written bare here, without the quotes and brackets used in the
        // forwarded value.
        for (const net::IpAddress& hop : hops) value.append(net::to_string(hop)).append(", ");
        value.append(peer_text);
        target.append_unchecked(http::Token::x_forwarded_for, "x-forwarded-for", value);

        if (client_ip == peer) {
            target.append_unchecked(http::Token::x_real_ip, "x-real-ip", peer_text);
        } else {
            target.append_unchecked(http::Token::x_real_ip, "x-real-ip", net::to_string(client_ip));
        }
    }
    target.append_unchecked(http::Token::x_forwarded_host, "x-forwarded-host", host);
    target.append_unchecked(http::Token::x_forwarded_proto, "x-forwarded-proto", scheme);
    target.append_unchecked(http::Token::x_forwarded_port, "x-forwarded-port", base::decimal_text(port));
    target.append_unchecked(http::Token::x_forwarded_uri, "x-forwarded-uri", path_and_query);
}

void Context::apply(http::Headers& target) const { write(target, true); }

void Context::apply_upstream(http::Headers& target, bool forward_client_ip) const { write(target, forward_client_ip); }

http::Headers Context::headers() const {
    http::Headers out;
    write(out, true);
    return out;
}

}  // namespace forwarding
