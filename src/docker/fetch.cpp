/*
 * Polls one Docker agent and turns whatever happens into an observation. The public coroutine
 * notes the start time, then runs the request, body read and inventory check under one total
 * deadline, with a shorter deadline nested around the response head. A pin replaces the normal
 * certificate verification with a digest comparison during TLS, and the fingerprint the agent
 * reports in its inventory is compared with the same pin afterwards. Errors travel as results
 * through the helpers and become failure observations only in the bounded step.
 */
#include "docker/fetch.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/hex.h"
#include "base/race.h"
#include "base/timeout.h"
#include "http/message.h"
#include "http/status.h"
#include "tls/leaf_check.h"
#include "upstream/client.h"

namespace docker {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kTimedOut = "Docker agent request timed out";
constexpr std::string_view kDeadline = "deadline has elapsed";

// Shared by the head and the total deadline, so both produce the same error text.
base::Error timed_out() { return base::Error(std::string(kDeadline)).context(std::string(kTimedOut)); }

// Accepts exactly the certificate whose DER digest is pinned; chain, names and dates are not
// looked at.
class PinnedCertificate final : public tls::LeafCheck {
public:
    explicit PinnedCertificate(base::Sha256Digest expected) : expected_(expected) {}
    base::Status check(std::span<const std::uint8_t> der) const override {
        // The digest covers the whole DER certificate, so a renewed certificate fails the check
        // even when it keeps the same key.
        if (base::sha256(der) != expected_) return base::fail("Docker agent TLS certificate fingerprint mismatch");
        return {};
    }

private:
    base::Sha256Digest expected_;
};

// Turns the configured fingerprint into raw digest bytes, the form the TLS check compares.
// Normalising first lets the loop index two hex digits per byte, 64 characters for the 32 bytes.
base::Result<base::Sha256Digest> decode_pin(std::string_view fingerprint) {
    const std::string canonical = ZG_TRY(normalize_fingerprint(fingerprint));
    base::Sha256Digest out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int high = base::hex_value(canonical[2 * i]);
        const int low = base::hex_value(canonical[2 * i + 1]);
        if (high < 0 || low < 0) return base::fail("invalid TLS fingerprint");
        // The high digit comes first: "a1" gives 10 * 16 + 1 = 161.
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return out;
}

// Unpinned agents are verified against the system store; the configuration is built once.
base::Result<std::shared_ptr<const tls::ClientConfig>> verified_tls() {
    // Static initialisation runs once even with concurrent callers. The stored value is the whole
    // result, so an error is kept and returned to later callers as well.
    static const base::Result<std::shared_ptr<const tls::ClientConfig>> config = [] {
        tls::ClientOptions options;
        options.verify = true;
        return tls::ClientConfig::create(options);
    }();
    return config;
}

// Builds the client for a single fetch. A pin that cannot be decoded is an error here and does not
// fall back to verification against the system store.
base::Result<std::shared_ptr<upstream::Client>> client_for(const Agent& agent, const FetchOptions& options) {
    upstream::OneShotOptions client;
    client.connect_timeout = options.connect_timeout;
    client.protocol = upstream::Protocol::http1;
    // The administrator names the agent: its address is not judged as a backend's.
    client.any_address = true;
    if (agent.tls_fingerprint_sha256) {
        const auto expected = ZG_TRY(decode_pin(*agent.tls_fingerprint_sha256));
        client.tls = ZG_TRY(tls::client_config_with_leaf_check(std::make_shared<const PinnedCertificate>(expected)));
    } else {
        client.tls = ZG_TRY(verified_tls());
    }
    return upstream::one_shot_client(client);
}

// Collects the data frames into one string. The first frame that is not data ends the body, and a
// transport error discards what was read so far.
asio::awaitable<base::Result<std::string>> read_body(http::Body& body) {
    std::string out;
    while (true) {
        auto frame = co_await body.next();
        if (!frame) co_return base::fail("Docker agent body error: {}", frame.error().joined());
        if (!frame->is_data()) break;
        // `out` never grows past the limit, so the subtraction cannot wrap, whereas adding the two
        // sizes could. A body of exactly the limit is accepted; one byte more is refused before it
        // is appended.
        if (frame->data.size() > kMaxInventoryBytes - out.size()) {
            co_return base::fail("Docker agent body error: length limit exceeded");
        }
        out.append(frame->data);
    }
    co_return out;
}

// Normalisation comes before validation, so the rules are applied to the same values the caller
// receives.
base::Result<Inventory> checked_inventory(const std::string& body) {
    Inventory inventory = ZG_TRY(read_inventory(body));
    normalize_inventory(inventory);
    ZG_TRY_STATUS(validate_inventory(inventory));
    return inventory;
}

// The parameters are references held across suspensions, so the caller must keep both objects
// alive until this coroutine finishes; `fetch_bounded` does so by owning them in its own frame.
asio::awaitable<base::Result<Inventory>> fetch_inventory(const Agent& agent, const FetchOptions& options) {
    const std::string target = inventory_target(agent.endpoint);
    // The parsed parts are not used; the split only rejects a malformed endpoint with a clear
    // error before a client is built.
    if (auto uri = upstream::split_uri(target); !uri) {
        co_return base::fail(std::move(uri.error()).context("invalid Docker inventory URI"));
    }
    http::Request head;
    head.method = http::MethodKind::get;
    head.target = target;
    if (!head.headers.append(http::HeaderName("authorization"), "Bearer " + agent.token, true)) {
        // The message leaves out the value, because it holds the agent's token.
        co_return base::fail("invalid HTTP header value");
    }
    head.headers.append(http::HeaderName("accept"), "application/json");
    ZG_CO_TRY(std::shared_ptr<upstream::Client> client, client_for(agent, options));

    auto sent = co_await base::with_timeout(options.head_timeout, client->send(head, http::Body::empty()));
    // Two layers are unwrapped: the outer one is empty when the head deadline passed, the inner
    // one holds the client's own error.
    if (!sent) co_return std::unexpected(timed_out());
    if (!*sent) co_return std::unexpected(std::move(sent->error()));
    http::Response& response = **sent;
    // Only 2xx counts as an answer; a redirect such as 302 is reported as a failure and not
    // followed.
    if (response.status < 200 || response.status > 299) {
        co_return base::fail("Docker agent returned {} {}", response.status, http::reason_phrase(response.status));
    }
    ZG_CO_TRY(std::string body, co_await read_body(response.body));
    if (options.blocking) {
        // The body is moved into the closure, so the pool thread works on its own string and not
        // on this coroutine's.
        auto check = [body = std::move(body)] { return checked_inventory(body); };
        ZG_CO_TRY(Inventory inventory, co_await options.blocking->run(std::move(check)));
        co_return inventory;
    }
    co_return checked_inventory(body);
}

// Whether the fingerprint the agent reports names the pinned certificate. Both are compared in
// canonical form, so letter case and colon separators do not matter; an empty report never
// matches. The inventory itself keeps the text as sent.
bool reports_pinned(std::string_view reported, std::string_view pinned) {
    const auto canonical_report = normalize_fingerprint(reported);
    const auto canonical_pin = normalize_fingerprint(pinned);
    return canonical_report && canonical_pin && *canonical_report == *canonical_pin;
}

// Maps each outcome to an observation under the agent's id. Agent and options are taken by value
// because the inner coroutine refers to them while it is suspended.
asio::awaitable<Observation> fetch_bounded(Agent agent, FetchOptions options, std::uint64_t checked_at) {
    auto fetched = co_await base::with_timeout(options.total_timeout, fetch_inventory(agent, options));
    if (!fetched) co_return Observation::failure(agent.id, checked_at, timed_out().joined());
    if (!*fetched) co_return Observation::failure(agent.id, checked_at, fetched->error().joined());
    Inventory& inventory = **fetched;
    // The TLS check has already matched the presented certificate. This one also demands that the
    // inventory name the same certificate, so a reply describing another one is refused. Without a
    // pin the reported value is not compared.
    if (agent.tls_fingerprint_sha256 && !reports_pinned(inventory.certificate_sha256, *agent.tls_fingerprint_sha256)) {
        co_return Observation::failure(
            agent.id, checked_at,
            "Docker agent inventory certificate fingerprint does not match the pinned TLS certificate");
    }
    co_return Observation::success(agent.id, checked_at, std::move(inventory));
}

}  // namespace

std::string inventory_target(std::string_view endpoint) {
    while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
    return std::string(endpoint) + "/v1/inventory";
}

asio::awaitable<Observation> fetch(Agent agent, FetchOptions options) {
    // Taken before the request starts, so the time marks the beginning of the poll, not its end,
    // on success and failure alike.
    const std::uint64_t checked_at = unix_ms_now();
    co_return co_await fetch_bounded(std::move(agent), std::move(options), checked_at);
}

}  // namespace docker
