#pragma once
// JSON forms of IP and socket addresses: strings in their one text form.
// Wanted texts in messages: "IP address", "socket address"; a string that does not parse fails
// with "invalid IP address syntax" / "invalid socket address syntax".

#include <string>

#include "json/schema.h"
#include "net/address.h"

template <>
struct json::Traits<net::IpAddress> {
    static constexpr std::string_view kDescription = "IP address";
    static bool read(Reader& reader, net::IpAddress& value) {
        std::string_view text;
        if (!reader.string(text, "IP address")) return false;
        auto parsed = net::parse_ip_address(text);
        if (!parsed) return reader.fail(std::string(net::kInvalidIpAddress));
        value = *parsed;
        return true;
    }
    static void write(Writer& writer, const net::IpAddress& value) { writer.string(net::to_string(value)); }
};

template <>
struct json::Traits<net::SocketAddress> {
    static constexpr std::string_view kDescription = "socket address";
    static bool read(Reader& reader, net::SocketAddress& value) {
        std::string_view text;
        if (!reader.string(text, "socket address")) return false;
        auto parsed = net::parse_socket_address(text);
        if (!parsed) return reader.fail(std::string(net::kInvalidSocketAddress));
        value = *parsed;
        return true;
    }
    static void write(Writer& writer, const net::SocketAddress& value) { writer.string(net::to_string(value)); }
};
