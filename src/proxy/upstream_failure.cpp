/*
 * Turns a backend error into what the proxy needs to answer, account for and log it. One path
 * classifies the error into a local reason and a failure kind for the member; the other renders it
 * as a bounded line of diagnostic text. Both ask the same connect-failure test, so the logged
 * phase agrees with the classification.
 */
#include "proxy/upstream_failure.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8_decode.h"

namespace proxy {

// Joins the links with arrows, skipping empty ones and those equal to the last one kept: "a", "a",
// "", "a", "b" gives "a -> b". Only neighbours are compared, so "a", "b", "a" stays whole.
std::string format_error_chain(const base::Error& error) {
    const auto& chain = error.chain();
    std::string out;
    const std::string* kept = nullptr;
    // Skipped links count towards the limit too, which bounds the work as well as the output.
    const std::size_t visited = std::min(chain.size(), kMaxChainLinks);
    for (std::size_t i = 0; i < visited; ++i) {
        const std::string& text = chain[i];
        if (text.empty() || (kept != nullptr && *kept == text)) continue;
        if (kept != nullptr) out += " -> ";
        out += text;
        kept = &text;
    }
    if (chain.size() > kMaxChainLinks) {
        if (kept != nullptr) out += " -> ";
        out += "<error chain truncated>";
    }
    return out;
}

std::string_view name(StaleClass cls) {
    switch (cls) {
        case StaleClass::timeout: return "timeout";
        case StaleClass::connect: return "connect";
        case StaleClass::dns: return "dns";
        case StaleClass::tls: return "tls";
    }
    return "connect";
}

// `connect` is also the class for everything not recognised as timeout, DNS or TLS, including
// protocol and policy errors, so it does not by itself mean that connecting failed.
StaleClass classify_stale_error(const base::Error& error) {
    switch (error.kind()) {
        case base::ErrorKind::timeout: return StaleClass::timeout;
        case base::ErrorKind::io:
            return error.io_kind() == base::IoKind::timed_out ? StaleClass::timeout : StaleClass::connect;
        case base::ErrorKind::dns: return StaleClass::dns;
        case base::ErrorKind::tls: return StaleClass::tls;
        case base::ErrorKind::none:
        case base::ErrorKind::connect:
        case base::ErrorKind::protocol:
        case base::ErrorKind::policy: break;
    }
    return StaleClass::connect;
}

Reason client_body_failure(const base::Error& error) {
    return error.is_io(base::IoKind::timed_out) ? Reason::request_body_timeout : Reason::invalid_request_body;
}

FailureJudgement judge_failure(const base::Error& error) {
    const bool connecting = is_connect_failure(error);
    FailureJudgement out;
    out.reason = connecting ? Reason::connect_failure : Reason::protocol_error;
    // The client's own upload failing is not the backend's fault.
    if (error.side() == base::ErrorSide::client) {
        out.reason = client_body_failure(error);
        out.member = balance::Failure::read_error;
        return out;
    }
    switch (classify_stale_error(error)) {
        case StaleClass::timeout: out.member = balance::Failure::response_header_timeout; break;
        case StaleClass::connect:
            // Splits the catch-all class again: a protocol error on an established connection
            // becomes `io_error`.
            out.member = connecting ? balance::Failure::connect : balance::Failure::io_error;
            break;
        case StaleClass::dns: out.member = balance::Failure::dns; break;
        case StaleClass::tls: out.member = balance::Failure::tls; break;
    }
    return out;
}

std::string debug_rendering(const base::Error& error) {
    const std::string_view phase = base::name(error.phase());
    if (error.kind() == base::ErrorKind::none) return fmt::format("kind=other phase={}", phase);
    if (error.kind() == base::ErrorKind::io) {
        return fmt::format("kind=io({}) side={} phase={}", base::name(error.io_kind()), base::name(error.side()),
                           phase);
    }
    return fmt::format("kind={} side={} phase={}", base::name(error.kind()), base::name(error.side()), phase);
}

// The limit is in bytes and a character is never split by it: "ab€" with limit 4 gives "ab", since
// the three-byte sign would make 5. Copying stops at the first character that does not fit.
std::string sanitize_detail(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit));
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = base::utf8_claimed_length(text[i]);
        bool control = c < 0x20 || c == 0x7F;
        if (length > 1) {
            // A sequence cut off by the end of the text is shortened to what is there, so a length
            // of 2 below guarantees that the next byte exists.
            if (i + length > text.size()) length = text.size() - i;
            // U+0080..U+009F are written C2 80..C2 9F.
            if (c == 0xC2 && length == 2) {
                const auto next = static_cast<unsigned char>(text[i + 1]);
                control = next >= 0x80 && next <= 0x9F;
            }
        }
        // A control character costs one byte of output even when it took two in the input, while
        // `i` still advances by the input length.
        const std::size_t written = control ? 1 : length;
        if (out.size() + written > limit) break;
        if (control) {
            out += ' ';
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string upstream_failure_detail(const base::Error& error, const config::CompiledBackend& backend,
                                    std::chrono::steady_clock::duration elapsed) {
    const bool is_connect = is_connect_failure(error);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    std::string text =
        fmt::format("phase={}; origin={}; request_origin={}; tls_verify={}; elapsed_ms={}; error_chain={}",
                    is_connect ? "connect" : "http", backend.origin, backend.request_origin,
                    backend.tls_verify ? "true" : "false", ms < 0 ? 0 : ms, format_error_chain(error));
    const std::string debug = debug_rendering(error);
    // The rendering is left out when it would only repeat the error's message.
    if (!debug.empty() && debug != error.message()) {
        text += "; debug=";
        text += debug;
    }
    // Runs on the assembled text, so control characters from the error or the configuration are
    // replaced too, and an overlong line loses its end first, starting with the debug part.
    return sanitize_detail(text, kMaxFailureDetail);
}

}  // namespace proxy
