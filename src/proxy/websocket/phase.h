#pragma once
// Where a WebSocket exchange got to, and why its tunnel failed: the two words its exchange record
// carries into the access log ("websocket_phase", "websocket_error"), each declared once as an
// X-list that expands into the enum and its token table. `none`: nothing recorded (the exchange
// is not a WebSocket one, or nothing failed); the log writes null for it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace proxy::websocket {

// The phases on the way to an open tunnel and its normal close, then the phases a failure ends in.
#define ZG_WEBSOCKET_PHASES(X) \
    X(request_received)        \
    X(upstream_handshake)      \
    X(upgrade_wait)            \
    X(upstream_101_received)   \
    X(upstream_2xx_received)   \
    X(tunnel_ready)            \
    X(tunnel_started)          \
    X(tunnel_closed)           \
    X(upstream_rejected)       \
    X(upstream_timeout)        \
    X(upstream_request_failed) \
    X(upgrade_cancelled)       \
    X(upgrade_failed)          \
    X(tunnel_error)

// What went wrong, recorded beside the phase a failure ends in.
#define ZG_WEBSOCKET_TUNNEL_ERRORS(X) \
    X(shutdown)                       \
    X(header_timeout)                 \
    X(upstream_http_error)            \
    X(invalid_101_handshake)          \
    X(upstream_2xx_without_101)       \
    X(unexpected_h2_101)              \
    X(invalid_h2_handshake)           \
    X(on_upgrade)                     \
    X(backend_on_upgrade)             \
    X(idle_timeout)                   \
    X(bridge_error)                   \
    X(h3_bridge_error)

#define ZG_WEBSOCKET_ENUMERATOR_(token) token,
#define ZG_WEBSOCKET_TOKEN_(token) std::string_view(#token),
enum class Phase : std::uint8_t { none, ZG_WEBSOCKET_PHASES(ZG_WEBSOCKET_ENUMERATOR_) };
enum class TunnelError : std::uint8_t { none, ZG_WEBSOCKET_TUNNEL_ERRORS(ZG_WEBSOCKET_ENUMERATOR_) };

namespace detail {
inline constexpr std::array kPhaseTokens = {std::string_view("none"), ZG_WEBSOCKET_PHASES(ZG_WEBSOCKET_TOKEN_)};
inline constexpr std::array kTunnelErrorTokens = {std::string_view("none"),
                                                  ZG_WEBSOCKET_TUNNEL_ERRORS(ZG_WEBSOCKET_TOKEN_)};
}  // namespace detail
#undef ZG_WEBSOCKET_TOKEN_
#undef ZG_WEBSOCKET_ENUMERATOR_

inline constexpr std::size_t kPhases = detail::kPhaseTokens.size();
inline constexpr std::size_t kTunnelErrors = detail::kTunnelErrorTokens.size();

constexpr std::string_view name(Phase phase) { return detail::kPhaseTokens[static_cast<std::size_t>(phase)]; }
constexpr std::string_view name(TunnelError error) {
    return detail::kTunnelErrorTokens[static_cast<std::size_t>(error)];
}

// The log's word for a recorded value: none is null.
constexpr std::optional<std::string_view> logged(Phase phase) {
    if (phase == Phase::none) return std::nullopt;
    return name(phase);
}
constexpr std::optional<std::string_view> logged(TunnelError error) {
    if (error == TunnelError::none) return std::nullopt;
    return name(error);
}

}  // namespace proxy::websocket
