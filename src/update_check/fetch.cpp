/*
 * Downloads the manifest text for one release check. fetch puts a deadline around fetch_once,
 * which splits the URL, refuses reserved names, sends one GET through a client made for this call
 * and accepts only a 2xx answer with a bounded UTF-8 body. Each step that fails ends the coroutine
 * with its own error, so the caller gets either the whole text or a reason.
 */
#include "update_check/fetch.h"

#include <chrono>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/timeout.h"
#include "base/utf8.h"
#include "http/message.h"
#include "http/status.h"
#include "upstream/client.h"
#include "update_check/version.h"

namespace update_check {
namespace asio = boost::asio;

namespace {

// RFC 6761: names under "invalid." never resolve, so they are not looked up.
bool reserved_invalid(std::string_view host) {
    // A final root dot does not change the name, so "x.invalid." is judged as "x.invalid".
    if (host.ends_with('.')) host.remove_suffix(1);
    constexpr std::string_view kSuffix = "invalid";
    if (host.size() < kSuffix.size() || !base::iequals_ascii(host.substr(host.size() - kSuffix.size()), kSuffix)) {
        return false;
    }
    // The byte before the suffix must be a dot: "a.invalid" matches and "notinvalid" does not. The
    // bare name is tested first, since the index would wrap below zero for it.
    return host.size() == kSuffix.size() || host[host.size() - kSuffix.size() - 1] == '.';
}

// The arguments are taken by value so that the coroutine frame owns them across every suspension.
asio::awaitable<base::Result<std::string>> fetch_once(std::string version_url, FetchOptions options) {
    auto uri = upstream::split_uri(version_url);
    if (!uri) co_return base::fail(std::move(uri.error()).context("invalid update version URI"));
    // This stands before the client is made, so a reserved name costs neither a lookup nor a
    // connection.
    if (reserved_invalid(uri->target.host)) {
        co_return base::fail(base::Error(fmt::format("{} is a reserved name that never resolves", uri->target.host))
                                 .context("update version request failed"));
    }

    upstream::OneShotOptions client_options;
    client_options.extra_ca_pem = std::move(options.extra_ca_pem);
    // The address is the operator's choice: a mirror on the local network is as good as any.
    client_options.allow_private = true;
    // The check's own deadline bounds the connection too and must be the one that ends it: a
    // connect limit of the same length could fire first and report a request failure instead.
    client_options.connect_timeout = options.deadline + std::chrono::seconds(1);
    client_options.protocol = upstream::Protocol::http1;
    client_options.lookup = std::move(options.lookup);
    auto client = upstream::one_shot_client(client_options);
    if (!client) co_return base::fail(std::move(client.error()).context("update version request failed"));

    http::Request head;
    head.method = http::MethodKind::get;
    head.target = version_url;
    head.headers.append("accept", kAccept);
    head.headers.append("user-agent", user_agent());
    auto sent = co_await (*client)->send(head, http::Body::empty());
    if (!sent) co_return base::fail(std::move(sent.error()).context("update version request failed"));

    http::Response& response = *sent;
    // A redirect such as 302 ends here as an error too, since its status is outside 200 to 299.
    if (response.status < 200 || response.status > 299) {
        std::string_view reason = http::reason_phrase(response.status);
        co_return base::fail("update version request returned HTTP {} {}", response.status,
                             reason.empty() ? std::string_view("<unknown status code>") : reason);
    }
    // The limit is given to the read itself, so an oversized body and one that breaks off come
    // back through the same error.
    auto text = co_await http::read_to_string(response.body, kMaxDocumentBytes);
    if (!text) {
        co_return base::fail("update version document is too large or incomplete: {}", text.error().joined());
    }
    // From here on the manifest, and the version later cut out of it, are known to be valid UTF-8.
    if (!base::valid_utf8(*text)) {
        co_return base::fail(base::Error("the document holds a byte sequence that is not UTF-8")
                                 .context("update version document is not UTF-8"));
    }
    co_return std::move(*text);
}

}  // namespace

std::string user_agent() { return fmt::format("ZelGate/{} update-check", build_version()); }

asio::awaitable<base::Result<std::string>> fetch(std::string version_url, FetchOptions options) {
    // Read before options is moved into the inner coroutine.
    const auto deadline = options.deadline;
    auto done = co_await base::with_timeout(deadline, fetch_once(std::move(version_url), std::move(options)));
    // There are two layers of result: done fails when the deadline passes first, while *done is
    // what fetch_once itself returned, text or error.
    if (!done) co_return base::fail("update check timed out");
    co_return std::move(*done);
}

}  // namespace update_check
