#include "proxy/upstream_failure.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"

namespace proxy {

std::string format_error_chain(const base::Error& error) {
    const auto& chain = error.chain();
    std::string out;
    const std::string* kept = nullptr;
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
        case StaleClass::timeout:
            return "timeout";
        case StaleClass::connect:
            return "connect";
        case StaleClass::dns:
            return "dns";
        case StaleClass::tls:
            return "tls";
    }
    return "connect";
}

StaleClass classify_stale_error(const base::Error& error) {
    // The kind belongs to the error as a whole, so it stands for every link.
    if (error.is_io(base::IoKind::timed_out)) return StaleClass::timeout;
    const auto& chain = error.chain();
    std::string text;
    const std::size_t visited = std::min(chain.size(), kMaxChainLinks);
    for (std::size_t i = 0; i < visited; ++i) {
        if (i > 0) text += ' ';
        text += base::to_lower_ascii(chain[i]);
    }
    const auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };
    if (has("tls") || has("certificate") || has("cert verify") || has("handshake")) return StaleClass::tls;
    if (has("dns") || has("name resolution") || has("resolve host") || has("lookup address")) return StaleClass::dns;
    if (has("timed out") || has("timeout")) return StaleClass::timeout;
    return StaleClass::connect;
}

std::string debug_rendering(const base::Error& error, bool is_connect) {
    const std::string_view phase = is_connect ? "connect" : "http";
    if (error.kind() == base::ErrorKind::none) return fmt::format("kind=other phase={}", phase);
    if (error.kind() == base::ErrorKind::io) {
        return fmt::format("kind=io({}) side={} phase={}", base::name(error.io_kind()), base::name(error.side()), phase);
    }
    return fmt::format("kind={} side={} phase={}", base::name(error.kind()), base::name(error.side()), phase);
}

std::string sanitize_detail(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit));
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        bool control = c < 0x20 || c == 0x7F;
        if (c >= 0xC0) {
            length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            if (i + length > text.size()) length = text.size() - i;
            // U+0080..U+009F are written C2 80..C2 9F.
            if (c == 0xC2 && length == 2) {
                const auto next = static_cast<unsigned char>(text[i + 1]);
                control = next >= 0x80 && next <= 0x9F;
            }
        }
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
                                    std::chrono::steady_clock::duration elapsed, bool is_connect) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    std::string text = fmt::format("phase={}; origin={}; request_origin={}; tls_verify={}; elapsed_ms={}; error_chain={}",
                                   is_connect ? "connect" : "http", backend.origin, backend.request_origin,
                                   backend.tls_verify ? "true" : "false", ms < 0 ? 0 : ms, format_error_chain(error));
    const std::string debug = debug_rendering(error, is_connect);
    if (!debug.empty() && debug != error.message()) {
        text += "; debug=";
        text += debug;
    }
    return sanitize_detail(text, kMaxFailureDetail);
}

}  // namespace proxy
