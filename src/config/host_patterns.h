#pragma once
// The candidate keys of a request host, produced without allocating: the host itself, then "*."
// followed by each remainder after a dot that still holds a dot, most specific first.

#include <array>
#include <cstring>
#include <string_view>

namespace config {

// Calls `visit(candidate)` for each candidate in order until it returns true. The view passed to
// `visit` is valid only during that call.
template <typename Visit>
void for_each_host_pattern(std::string_view host, Visit&& visit) {
    if (visit(host)) return;
    // A normalised pattern has at most 2 + 253 bytes; a longer candidate can match no key.
    std::array<char, 256> buffer;
    buffer[0] = '*';
    buffer[1] = '.';
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (host[i] != '.') continue;
        const std::string_view rest = host.substr(i + 1);
        if (rest.find('.') == std::string_view::npos) return;
        if (rest.size() + 2 > buffer.size()) continue;
        std::memcpy(buffer.data() + 2, rest.data(), rest.size());
        if (visit(std::string_view(buffer.data(), rest.size() + 2))) return;
    }
}

}  // namespace config
