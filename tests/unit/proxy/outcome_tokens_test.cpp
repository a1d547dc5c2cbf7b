// The words the access log and the retry log line carry for the WebSocket phases, the tunnel
// errors and the retry reasons: each enumerator against its token written out, so a renamed or
// reordered entry fails here, and every enumerator is listed once.

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy/retry.h"
#include "proxy/websocket/phase.h"

namespace {

// Rows must stand in declaration order, because the row index is compared with the enumerator's
// value. The unqualified name() is found through the namespace of Enum, so an enum can use this
// helper if its own namespace offers such a function.
template <typename Enum>
void expect_tokens(const std::vector<std::pair<Enum, std::string_view>>& rows, std::size_t declared) {
    // A mismatch returns from this helper, not from the calling test, and skips the row checks. An
    // enumerator added at the end is noticed through the declared count, so that constant has to
    // grow along with the enum.
    ASSERT_EQ(rows.size(), declared) << "an enumerator is missing from the table";
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& [value, token] = rows[i];
        // Values have to run from 0 without gaps: Phase::upstream_101_received, for example, is
        // row 4 and must have the value 4. Swapping two enumerators fails here even if their
        // tokens are still right.
        EXPECT_EQ(static_cast<std::size_t>(value), i) << token;
        EXPECT_EQ(name(value), token);
        // insert() reports false for a token already in the set. The set lives for one call, so
        // different enums may share a word, as all three do with "none".
        EXPECT_TRUE(seen.insert(name(value)).second) << "token used twice: " << token;
    }
}

TEST(OutcomeTokens, WebSocketPhases) {
    using proxy::websocket::Phase;
    // The enum is given explicitly because it cannot be deduced from a nested braced list. A new
    // phase needs its row at the position of its value, not simply at the end.
    expect_tokens<Phase>(
        {
            {Phase::none, "none"},
            {Phase::request_received, "request_received"},
            {Phase::upstream_handshake, "upstream_handshake"},
            {Phase::upgrade_wait, "upgrade_wait"},
            {Phase::upstream_101_received, "upstream_101_received"},
            {Phase::upstream_2xx_received, "upstream_2xx_received"},
            {Phase::tunnel_ready, "tunnel_ready"},
            {Phase::tunnel_started, "tunnel_started"},
            {Phase::tunnel_closed, "tunnel_closed"},
            {Phase::upstream_rejected, "upstream_rejected"},
            {Phase::upstream_timeout, "upstream_timeout"},
            {Phase::upstream_request_failed, "upstream_request_failed"},
            {Phase::upgrade_cancelled, "upgrade_cancelled"},
            {Phase::upgrade_failed, "upgrade_failed"},
            {Phase::tunnel_error, "tunnel_error"},
        },
        proxy::websocket::kPhases);
}

TEST(OutcomeTokens, TunnelErrors) {
    using proxy::websocket::TunnelError;
    // Several tokens differ by a prefix alone, such as on_upgrade and backend_on_upgrade, or
    // bridge_error and h3_bridge_error, so exact comparison matters here.
    expect_tokens<TunnelError>(
        {
            {TunnelError::none, "none"},
            {TunnelError::shutdown, "shutdown"},
            {TunnelError::header_timeout, "header_timeout"},
            {TunnelError::upstream_http_error, "upstream_http_error"},
            {TunnelError::invalid_101_handshake, "invalid_101_handshake"},
            {TunnelError::upstream_2xx_without_101, "upstream_2xx_without_101"},
            {TunnelError::unexpected_h2_101, "unexpected_h2_101"},
            {TunnelError::invalid_h2_handshake, "invalid_h2_handshake"},
            {TunnelError::on_upgrade, "on_upgrade"},
            {TunnelError::backend_on_upgrade, "backend_on_upgrade"},
            {TunnelError::idle_timeout, "idle_timeout"},
            {TunnelError::bridge_error, "bridge_error"},
            {TunnelError::h3_bridge_error, "h3_bridge_error"},
        },
        proxy::websocket::kTunnelErrors);
}

TEST(OutcomeTokens, RetryReasons) {
    using proxy::RetryReason;
    // The four rows take the values 0 to 3, with none at 0.
    expect_tokens<RetryReason>(
        {
            {RetryReason::none, "none"},
            {RetryReason::connect, "connect"},
            {RetryReason::http_status, "http_status"},
            {RetryReason::timeout, "timeout"},
        },
        proxy::kRetryReasons);
}

// Nothing recorded is null in the log; anything recorded is its token.
TEST(OutcomeTokens, LoggedWords) {
    namespace ws = proxy::websocket;
    // name() still gives "none" for these values, as the tables above require; it is logged() that
    // turns them into an absent value.
    EXPECT_EQ(ws::logged(ws::Phase::none), std::nullopt);
    EXPECT_EQ(ws::logged(ws::TunnelError::none), std::nullopt);
    EXPECT_EQ(ws::logged(ws::Phase::tunnel_closed), std::optional<std::string_view>("tunnel_closed"));
    EXPECT_EQ(ws::logged(ws::TunnelError::h3_bridge_error), std::optional<std::string_view>("h3_bridge_error"));
}

}  // namespace
