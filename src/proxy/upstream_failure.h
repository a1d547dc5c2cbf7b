#pragma once
// How a failed backend exchange is described and judged: the one-line error chain, the class a
// failure falls in (for passive health and stale answers), the bounded failure detail that is
// logged, stored on the exchange record and kept per member, and what the backend stage makes
// of the failure. Everything is read from the error's kind, side and phase, never from its text.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "balance/outcome.h"
#include "base/error.h"
#include "config/backend.h"
#include "proxy/reason.h"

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

// By the error's kind: timeout for a time limit of our own or an I/O "timed out", dns for a
// name that could not be resolved, tls for a failure of the TLS layer, connect for anything else.
StaleClass classify_stale_error(const base::Error& error);

// Whether the failure came while the connection was being opened (the phase "connect" of the
// failure detail; "http" otherwise).
inline bool is_connect_failure(const base::Error& error) { return error.phase() == base::ErrorPhase::connect; }

// The client's answer when its own request body failed (`error` is on the client's side): 408
// when the body stalled past its idle timeout, 400 when it was malformed or cut.
Reason client_body_failure(const base::Error& error);

// What a final failed attempt comes to: the client's answer, and the kind reported on the
// member's lease. A failure of the client's own upload is a read_error, which the member's health
// does not count, and its answer is client_body_failure's.
struct FailureJudgement {
    Reason reason = Reason::protocol_error;
    balance::Failure member = balance::Failure::io_error;
};
FailureJudgement judge_failure(const base::Error& error);

// A final attempt that ran out of the response-header deadline.
inline constexpr FailureJudgement kTimedOut{Reason::upstream_timeout, balance::Failure::response_header_timeout};

// The kind, side and phase of an error, without any of its texts ("kind=io(timed out)
// side=backend phase=exchange").
std::string debug_rendering(const base::Error& error);

// "phase=<connect|http>; origin=...; request_origin=...; tls_verify=...; elapsed_ms=<n>;
// error_chain=<chain>[; debug=<kind, side and phase>]", control characters as spaces, at most
// kMaxFailureDetail bytes.
std::string upstream_failure_detail(const base::Error& error, const config::CompiledBackend& backend,
                                    std::chrono::steady_clock::duration elapsed);

// Every character below U+0020 or in U+007F..U+009F becomes a space; then the text is cut to at
// most `limit` bytes without splitting a UTF-8 sequence.
std::string sanitize_detail(std::string_view text, std::size_t limit);

}  // namespace proxy
