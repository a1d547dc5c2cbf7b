#pragma once
// One release check's download: a GET of the package manifest over a connection of its own,
// bounded in time and size.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "upstream/resolver.h"

namespace update_check {

// The largest manifest accepted, and the time one whole check (lookup, connect, TLS, answer head
// and body) may take.
inline constexpr std::size_t kMaxDocumentBytes = 262'144;
inline constexpr std::chrono::seconds kCheckDeadline{10};

inline constexpr std::string_view kAccept = "text/plain, text/x-toml;q=0.9";
// "ZelGate/<version> update-check".
std::string user_agent();

// Only tests change these.
struct FetchOptions {
    // Trusted in addition to the system's roots.
    std::optional<std::string> extra_ca_pem;
    std::chrono::steady_clock::duration deadline = kCheckDeadline;
    // The blocking name lookup; empty: the system resolver.
    upstream::Lookup lookup{};
};

// The manifest text at `version_url` (an http or https URL): its answer must be 2xx (redirects
// are not followed), at most kMaxDocumentBytes, and UTF-8. Names under ".invalid" fail at once,
// IP literals are dialled without a lookup. Errors: "update check timed out", "invalid update
// version URI", "update version request failed" (with the client's error), "update version
// request returned HTTP <code> <reason>", "update version document is too large or incomplete:
// <cause>", "update version document is not UTF-8".
boost::asio::awaitable<base::Result<std::string>> fetch(std::string version_url, FetchOptions options = {});

}  // namespace update_check
