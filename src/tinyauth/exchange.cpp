/*
 * Asks the Tinyauth server about one visitor and turns its answer into an identity or a refusal.
 * `authorize` is the outer layer: it races `check` against the gate's timeout and the shutdown
 * token, then maps the outcome to a status. `check` builds a GET without a body, sends it through
 * the gate's client and drains the answer body, so that status and headers are what comes back.
 * `collect_identity` then reads the headers of a 2xx answer, and `redirect_or` those of a 401 or
 * 403.
 */
#include "base/deadline.h"
#include "base/logging.h"
#include "base/race.h"
#include "auth/admin_cookie.h"
#include "http/hop_by_hop.h"
#include "tinyauth/gate.h"
#include "upstream/builder.h"
#include "upstream/client.h"

namespace tinyauth {

namespace {

using Clock = std::chrono::steady_clock;

// Reads the answer body to its end through the limit.
asio::awaitable<base::Status> drain(http::Body& body) {
    std::size_t total = 0;
    while (true) {
        auto frame = co_await body.next();
        if (!frame) co_return base::fail("Tinyauth response body: " + frame.error().joined());
        // The first frame that is not data counts as the end of the body, with success.
        if (!frame->is_data()) co_return base::Status{};
        total += frame->data.size();
        // Tested after adding, so a body of exactly 16384 bytes passes and one of 16385 fails.
        if (total > kMaxAnswerBody) co_return base::fail("Tinyauth response body: length limit exceeded");
    }
}

// The identity of a 2xx answer; nothing when its values exceed the limit.
std::optional<Identity> collect_identity(const Compiled& gate, const http::Headers& answer) {
    Identity identity;
    std::size_t total = 0;
    for (const std::string& configured : gate.response_headers) {
        const http::HeaderName name{std::string_view(configured)};
        // Searching on from i + 1 keeps repeated fields of one name as separate values.
        for (std::size_t i = answer.find(name); i != http::Headers::npos; i = answer.find(name, i + 1)) {
            const std::string_view value = answer.value_at(i);
            total += value.size();
            // The sum runs across names: 5000 bytes under one and 4000 under another make 9000,
            // over 8192, and the whole identity is given up rather than cut short.
            if (total > kMaxIdentityBytes) return std::nullopt;
            identity.headers.append(name, value);
        }
    }
    return identity;
}

// Answers with a 302 when `redirect` finds a target, else with a refusal carrying the answer's own
// status.
http::Response redirect_or(const Compiled& gate, const Answer& answer, std::string_view requested_url, bool build) {
    const auto target = redirect(gate, answer.headers.get("x-tinyauth-location"), requested_url, build);
    if (!target) return failure(answer.status);
    // Starting from a refusal gives the redirect its no-store header too, so it is not replayed
    // from a cache once the visitor has signed in.
    http::Response response = failure(302);
    response.headers.set(http::Token::location, *target);
    return response;
}

}  // namespace

// The gate and what the visitor refers to are held by reference across suspensions, so the caller
// keeps them alive until the task ends.
asio::awaitable<base::Result<Answer>> check(const config::TinyauthGate& gate, Visitor visitor) {
    http::Request head;
    head.method = http::MethodKind::get;
    head.target = gate.verify_uri.text();
    head.version = http::kHttp11;
    for (const std::string& configured : gate.request_headers) {
        const http::HeaderName name{std::string_view(configured)};
        visitor.headers.for_each_value(name, [&](std::string_view value) { head.headers.append(name, value); });
    }
    // Stripping follows the copy, so a configured name cannot carry these headers through; the
    // forwarding headers come afterwards, so the stripping does not touch them.
    http::strip_hop_by_hop(head.headers);
    auth::strip_admin_cookie(head.headers);
    strip_identity(gate, head.headers);
    visitor.forwarding.apply(head.headers);
    if (gate.backend) head.headers.set(http::Token::host, gate.backend->host_header);
    const std::string original_url = visitor.forwarding.request_url();
    const std::string_view original_method = visitor.method.name();
    // The URL derives from the client's request, so it is tested before anything is sent.
    if (!usable_header_value(original_url) || !head.headers.set("x-original-url", original_url)) {
        co_return base::fail("invalid x-original-url header value");
    }
    if (!usable_header_value(original_method) || !head.headers.set("x-original-method", original_method)) {
        co_return base::fail("invalid x-original-method header value");
    }

    const std::shared_ptr<upstream::Client> client = gate.backend ? upstream::client_of(gate.backend->client) : nullptr;
    if (client == nullptr) {
        co_return base::fail(base::Error("no client for the Tinyauth server").context("Tinyauth request failed"));
    }
    auto sent = co_await client->send(head, http::Body{});
    if (!sent) co_return base::fail(std::move(sent.error()).context("Tinyauth request failed"));
    http::Response& response = *sent;
    // A body that fails or is too long discards the answer, even one with a 2xx status.
    if (auto drained = co_await drain(response.body); !drained) co_return std::unexpected(std::move(drained.error()));
    co_return Answer{response.status, std::move(response.headers)};
}

asio::awaitable<std::variant<Identity, http::Response>> authorize(const config::TinyauthGate& gate, Visitor visitor,
                                                                  base::CancellationToken shutdown) {
    static const auto log = base::logging::get("zel_gate::tinyauth");

    const auto timeout = std::chrono::duration_cast<Clock::duration>(gate.timeout);
    // A deadline the clock cannot represent is no deadline.
    base::Until until = base::Until::after(timeout);
    until.token = std::move(shutdown);
    auto raced = co_await base::run_until(std::move(until), check(gate, visitor));
    // `raced.value` is dereferenced below without a test, so both early ends must have returned by
    // then.
    if (raced.ended == base::Ended::cancelled) co_return failure(503);
    if (raced.ended == base::Ended::deadline) co_return failure(504);
    auto& finished = raced.value;
    if (!*finished) {
        // The error text is joined only when debug logging is on.
        if (log->should_log(spdlog::level::debug)) {
            log->debug("Tinyauth verification failed error={}", finished->error().joined());
        }
        co_return failure(502);
    }
    const Answer& answer = **finished;
    const std::string requested_url = visitor.forwarding.request_url();
    if (answer.status >= 200 && answer.status <= 299) {
        auto identity = collect_identity(gate, answer.headers);
        if (!identity) co_return failure(502);
        co_return std::move(*identity);
    }
    if (answer.status == 401) co_return redirect_or(gate, answer, requested_url, true);
    if (answer.status == 403) {
        if (!gate.redirect_forbidden) co_return failure(403);
        co_return redirect_or(gate, answer, requested_url, false);
    }
    // Other statuses, such as 302 or 500, are no verdict on the visitor and count as a failed
    // verification.
    co_return failure(502);
}

}  // namespace tinyauth
