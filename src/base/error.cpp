/*
 * Renders error values as text. The message functions read one chain whose first entry is the
 * outermost message: `report()` is built from `message()` and `causes()`, while `joined()` walks
 * the chain itself. The `name` overloads turn the classification enums into fixed words and never
 * look at an Error.
 */
#include "base/error.h"

namespace base {

const std::string& Error::message() const {
    // A reference is returned, so the empty fallback needs static storage; a local string would be
    // gone when the caller reads it.
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
}

std::vector<std::string> Error::causes() const {
    // Guards the `begin() + 1` below, which would step past the end of an empty chain.
    if (chain_.size() <= 1) return {};
    return {chain_.begin() + 1, chain_.end()};
}

std::string Error::joined(std::string_view separator) const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i) out.append(separator);
        out.append(chain_[i]);
    }
    return out;
}

std::string Error::report() const {
    std::string out = "Error: " + message() + "\n";
    auto rest = causes();
    if (rest.empty()) return out;
    out += "\nCaused by:\n";
    for (size_t i = 0; i < rest.size(); ++i) {
        out += "    ";
        // Numbers start at 0 and appear only with two or more causes: the chain a, b, c prints "0:
        // b" and "1: c".
        if (rest.size() > 1) out += fmt::format("{}: ", i);
        out += rest[i];
        out += "\n";
    }
    return out;
}

}  // namespace base

namespace base {

std::string_view name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::none: return "none";
        case ErrorKind::dns: return "dns";
        case ErrorKind::connect: return "connect";
        case ErrorKind::tls: return "tls";
        case ErrorKind::protocol: return "protocol";
        case ErrorKind::io: return "io";
        case ErrorKind::timeout: return "timeout";
        case ErrorKind::policy: return "policy";
    }
    // Reached only when the value matches no enumerator, for example after a cast from an integer.
    return "none";
}

std::string_view name(IoKind kind) {
    switch (kind) {
        case IoKind::other: return "other";
        case IoKind::timed_out: return "timed out";
        case IoKind::connection_refused: return "connection refused";
        case IoKind::connection_reset: return "connection reset";
        case IoKind::connection_aborted: return "connection aborted";
        case IoKind::not_connected: return "not connected";
        case IoKind::broken_pipe: return "broken pipe";
        case IoKind::unexpected_eof: return "unexpected end of file";
        case IoKind::would_block: return "would block";
        case IoKind::permission_denied: return "permission denied";
        case IoKind::not_found: return "not found";
    }
    return "other";
}

std::string_view name(ErrorPhase phase) {
    switch (phase) {
        case ErrorPhase::none: return "none";
        case ErrorPhase::connect: return "connect";
        case ErrorPhase::exchange: return "exchange";
    }
    return "none";
}

std::string_view name(ErrorSide side) {
    switch (side) {
        case ErrorSide::internal: return "internal";
        case ErrorSide::client: return "client";
        case ErrorSide::backend: return "backend";
    }
    return "internal";
}

}  // namespace base
