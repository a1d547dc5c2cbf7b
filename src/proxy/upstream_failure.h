#pragma once
// How a failed backend exchange is described: the one-line error chain, the class a failure
// falls in (for passive health and stale answers) and the bounded failure detail that is logged,
// stored on the exchange record and kept per member.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/backend.h"

namespace proxy {

// At most this many links of a chain are read.
inline constexpr std::size_t kMaxChainLinks = 12;
// The failure detail is cut to this many bytes (on a character boundary).
inline constexpr std::size_t kMaxFailureDetail = 2048;

// The links' texts joined by " -> ", empty texts and repeats of the text just kept skipped;
// "<error chain truncated>" closes a chain longer than kMaxChainLinks.
std::string format_error_chain(const base::Error& error);

enum class StaleClass : std::uint8_t { timeout, connect, dns, tls };

std::string_view name(StaleClass cls);

// timeout for an I/O "timed out"; otherwise by the words of the links: tls ("tls",
// "certificate", "cert verify", "handshake"), then dns ("dns", "name resolution",
// "resolve host", "lookup address"), then timeout ("timed out", "timeout"), else connect.
StaleClass classify_stale_error(const base::Error& error);

// The kind and phase of an error, without any of its texts ("kind=io(timed_out) phase=http").
std::string debug_rendering(const base::Error& error, bool is_connect);

// "phase=<connect|http>; origin=...; request_origin=...; tls_verify=...; elapsed_ms=<n>;
// error_chain=<chain>[; debug=<kind and phase>]", control characters as spaces, at most
// kMaxFailureDetail bytes.
std::string upstream_failure_detail(const base::Error& error, const config::CompiledBackend& backend,
                                    std::chrono::steady_clock::duration elapsed, bool is_connect);

// Every character below U+0020 or in U+007F..U+009F becomes a space; then the text is cut to at
// most `limit` bytes without splitting a UTF-8 sequence.
std::string sanitize_detail(std::string_view text, std::size_t limit);

}  // namespace proxy
