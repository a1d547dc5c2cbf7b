/*
 * Pins down how a failed backend attempt is described, judged and retried, and how the request
 * sent to a backend is addressed. Errors are built by hand with a kind, side, phase and retry
 * flag, then passed to the functions that turn them into detail text, a client status, a balancing
 * outcome and a retry reason. The case tables put each case's name into the failure message
 * through SCOPED_TRACE. No connection is opened and the tests share no state, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/backend_stage.h"
#include "proxy/error.h"
#include "proxy/retry.h"
#include "proxy/upstream_failure.h"
#include "proxy/upstream_request.h"

namespace {

using namespace std::chrono_literals;

// Builds an error from texts listed outermost first: the last one becomes the root and the earlier
// ones are wrapped around it from the inside out. {"send", "refused"} gives "refused" with the
// context "send", printed as "send -> refused". The list must not be empty, because back() and
// rbegin() + 1 both need an element.
base::Error chain_of(const std::vector<std::string>& texts) {
    base::Error error(texts.back());
    for (auto it = texts.rbegin() + 1; it != texts.rend(); ++it) error = std::move(error).context(*it);
    return error;
}

// Only neighbouring repeats collapse. In the second case the empty text drops out and the two
// "refused" become one, but the closing "send" stays because "refused" stands between it and the
// first.
TEST(FailureText, ErrorChain) {
    struct Case {
        const char* name;
        std::vector<std::string> links;
        std::string expected;
    };
    std::vector<std::string> twenty;
    for (int i = 1; i <= 20; ++i) twenty.push_back("link " + std::to_string(i));
    std::string twelve;
    // Each of the twelve links keeps its trailing arrow, so the truncation marker can be appended
    // directly: twenty links print as links 1 to 12 followed by the marker.
    for (int i = 1; i <= 12; ++i) twelve += "link " + std::to_string(i) + " -> ";
    const Case cases[] = {
        {"one link", {"connection refused"}, "connection refused"},
        {"empty and repeated texts skipped", {"send", "", "refused", "refused", "send"}, "send -> refused -> send"},
        {"twenty links", twenty, twelve + "<error chain truncated>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(proxy::format_error_chain(chain_of(c.links)), c.expected);
    }
}

// The one mapping of a failed attempt, from the error's kind, side, phase and retry flag alone
// (the texts are chosen to mislead any reader of words).
TEST(FailureText, ErrorToAnswerReasonOutcomeAndRetry) {
    using base::Error;
    using base::ErrorKind;
    using base::ErrorPhase;
    using base::ErrorSide;
    using base::IoKind;
    // An error from before the exchange, flagged for retry. The phase outweighs the kind in the
    // answer: a TLS error built here is a 503 connect_failure, while one built by `exchanging` is
    // a 502 protocol_error.
    const auto connecting = [](Error error) { return std::move(error).with_phase(ErrorPhase::connect).with_retry(); };
    // Leaves the retry flag unset, which is why the rows built with it expect `retry` to be false.
    const auto exchanging = [](Error error) { return std::move(error).with_phase(ErrorPhase::exchange); };
    // One error is judged along separate lines that need not agree. A stalled client upload counts
    // as a timeout for the stale copy, but as read_error for the balancer and 408 for the client.
    struct Case {
        const char* name;
        Error error;
        proxy::StaleClass stale;
        std::uint16_t status;
        proxy::Reason reason;
        balance::Failure member;
        bool retry;
    };
    // The side matters as much as the kind: a timed out read is 502 and response_header_timeout on
    // the backend side, but 408 and read_error on the client side. An error with no kind falls
    // back to the 502 row's values, whatever its text says.
    const Case cases[] = {
        {"refused connection", connecting(Error::io(IoKind::connection_refused, ErrorSide::backend, "tls dns timeout")),
         proxy::StaleClass::connect, 503, proxy::Reason::connect_failure, balance::Failure::connect, true},
        {"connect time limit",
         connecting(Error::data_plane(ErrorKind::connect, ErrorSide::backend,
                                      "backend connection not established within 10 ms")),
         proxy::StaleClass::connect, 503, proxy::Reason::connect_failure, balance::Failure::connect, true},
        {"name not resolved", connecting(Error::data_plane(ErrorKind::dns, ErrorSide::backend, "certificate")),
         proxy::StaleClass::dns, 503, proxy::Reason::connect_failure, balance::Failure::dns, true},
        {"name lookup time limit", connecting(Error::data_plane(ErrorKind::timeout, ErrorSide::backend, "DNS lookup")),
         proxy::StaleClass::timeout, 503, proxy::Reason::connect_failure, balance::Failure::response_header_timeout,
         true},
        {"handshake refused", connecting(Error::data_plane(ErrorKind::tls, ErrorSide::backend, "name resolution")),
         proxy::StaleClass::tls, 503, proxy::Reason::connect_failure, balance::Failure::tls, true},
        {"address policy", connecting(Error::data_plane(ErrorKind::policy, ErrorSide::backend, "handshake")),
         proxy::StaleClass::connect, 503, proxy::Reason::connect_failure, balance::Failure::connect, true},
        {"context keeps the facts",
         connecting(Error::data_plane(ErrorKind::tls, ErrorSide::backend, "verify")).context("opening a connection"),
         proxy::StaleClass::tls, 503, proxy::Reason::connect_failure, balance::Failure::tls, true},
        {"bad response head", exchanging(Error::data_plane(ErrorKind::protocol, ErrorSide::backend, "timed out")),
         proxy::StaleClass::connect, 502, proxy::Reason::protocol_error, balance::Failure::io_error, false},
        {"backend closed early", exchanging(Error::io(IoKind::unexpected_eof, ErrorSide::backend, "tls")),
         proxy::StaleClass::connect, 502, proxy::Reason::protocol_error, balance::Failure::io_error, false},
        {"TLS record on an open connection", exchanging(Error::data_plane(ErrorKind::tls, ErrorSide::backend, "read")),
         proxy::StaleClass::tls, 502, proxy::Reason::protocol_error, balance::Failure::tls, false},
        {"ping unanswered", exchanging(Error::io(IoKind::timed_out, ErrorSide::backend, "ping")),
         proxy::StaleClass::timeout, 502, proxy::Reason::protocol_error, balance::Failure::response_header_timeout,
         false},
        {"client's upload failed", exchanging(Error::io(IoKind::connection_reset, ErrorSide::client, "dns")),
         proxy::StaleClass::connect, 400, proxy::Reason::invalid_request_body, balance::Failure::read_error, false},
        {"client's upload stalled", exchanging(Error::io(IoKind::timed_out, ErrorSide::client, "malformed")),
         proxy::StaleClass::timeout, 408, proxy::Reason::request_body_timeout, balance::Failure::read_error, false},
        {"no kind at all", Error("certificate handshake dns timeout"), proxy::StaleClass::connect, 502,
         proxy::Reason::protocol_error, balance::Failure::io_error, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(proxy::classify_stale_error(c.error), c.stale);
        const proxy::FailureJudgement judged = proxy::judge_failure(c.error);
        EXPECT_EQ(judged.reason, c.reason);
        // The status is reachable both from the reason directly and through the error built for
        // that reason, and the two must agree.
        EXPECT_EQ(proxy::status_of(judged.reason), c.status);
        EXPECT_EQ(proxy::error(judged.reason).status, c.status);
        EXPECT_EQ(judged.member, c.member);
        // Retryability is read from the error itself; the judgement is not consulted for it.
        EXPECT_EQ(c.error.retryable(), c.retry);
    }
    // A passed deadline has no error to classify, so its judgement is a constant checked apart
    // from the table. It answers 504, unlike the name lookup time limit above, which is a 503.
    EXPECT_EQ(proxy::status_of(proxy::kTimedOut.reason), 504);
    EXPECT_EQ(proxy::kTimedOut.member, balance::Failure::response_header_timeout);
}

TEST(FailureText, Detail) {
    config::CompiledBackend backend;
    backend.origin = "http://10.0.0.1:8080";
    backend.request_origin = "http://app.internal:8080";
    backend.tls_verify = false;
    // The text holds a carriage return, a line feed and U+0085, a control character that takes two
    // bytes in UTF-8. Each character becomes one space, so "refused" and "now" end up two spaces
    // apart and "now" and "!" only one.
    const auto error =
        base::Error::io(base::IoKind::connection_refused, base::ErrorSide::backend, "refused\r\nnow\xC2\x85!")
            .with_phase(base::ErrorPhase::connect);
    // The extra 999 microseconds show that elapsed_ms is cut down to whole milliseconds, not
    // rounded: 1500.999 ms is reported as 1500.
    const std::string detail = proxy::upstream_failure_detail(error, backend, 1500ms + 999us);
    EXPECT_EQ(detail,
              "phase=connect; origin=http://10.0.0.1:8080; request_origin=http://app.internal:8080; tls_verify=false; "
              "elapsed_ms=1500; error_chain=refused  now !; debug=kind=io(connection refused) side=backend "
              "phase=connect");

    // Cut at 2048 bytes without splitting a character.
    std::string accented;
    // 1100 characters of two bytes each make 2200 bytes, over the limit even before the fields
    // that precede the chain are counted.
    for (int i = 0; i < 1100; ++i) accented += "\xC3\xA9";
    const std::string cut = proxy::upstream_failure_detail(base::Error(accented), backend, 0ms);
    EXPECT_LE(cut.size(), proxy::kMaxFailureDetail);
    // Together with the line above this allows only the limit itself or one byte less, since
    // backing off from a split two-byte character costs a single byte.
    EXPECT_GT(cut.size(), proxy::kMaxFailureDetail - 2);
    EXPECT_TRUE(cut.ends_with("\xC3\xA9")) << "ends on a whole character";
    // U+009F is the last control character of its block and turns into a space; U+00A0 comes right
    // after it and is kept. The literal is split because a hex escape swallows every hex digit
    // that follows, so "\x7F" joined to "c" would be read as one longer escape. At ten bytes the
    // input stays well under the limit of 100.
    EXPECT_EQ(proxy::sanitize_detail("a\tb\x7F"
                                     "c\xC2\x9F"
                                     "d\xC2\xA0",
                                     100),
              "a b c d\xC2\xA0");
}

// The input is a path alone, so "?" and "#" are encoded instead of starting a query or fragment.
// Backslashes count as slashes, tabs and newlines vanish, and ".." at the root stays at the root.
// An existing %2F is kept as it is: decoding it would add a path segment, and encoding its percent
// sign again would change the name.
TEST(UpstreamTarget, EncodedOriginPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a b/../c", "/c"},
        {"/x/a b", "/x/a%20b"},
        {"/a%2Fb/./c", "/a%2Fb/c"},
        {"no/slash", "/no/slash"},
        {"\\x\\y", "/x/y"},
        {"/q?s#f", "/q%3Fs%23f"},
        {"/{x}\"<>`", "/%7Bx%7D%22%3C%3E%60"},
        {"/..", "/"},
        {"/a/..", "/"},
        {"/a/b/", "/a/b/"},
        {"/t\tab\n", "/tab"},
        {"/\xC3\xA9", "/%C3%A9"},
        {"", "/"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        // Comparing with a filled optional makes a refused path fail the case as well as a wrong
        // one.
        EXPECT_EQ(proxy::encoded_origin_path(in), std::optional<std::string>(out));
    }
}

TEST(UpstreamTarget, UriAndRetryRequestHost) {
    config::CompiledBackend backend;
    backend.request_origin = "https://tls-name.example:8443";
    backend.host_header = "10.0.0.5:8443";
    EXPECT_EQ(proxy::upstream_uri(backend, "/p?q=%2F"), "https://tls-name.example:8443/p?q=%2F");
    // A target that does not form a valid URI yields nothing. "@evil/" placed straight after the
    // origin would turn the origin's host and port into user information and make "evil" the host,
    // so it is refused too.
    EXPECT_FALSE(proxy::upstream_uri(backend, "/a b"));
    EXPECT_FALSE(proxy::upstream_uri(backend, "@evil/"));

    // The same headers serve all the cases. The last one expects "rule-value" after two others
    // replaced the host, so retry_request must leave its input unchanged.
    http::Headers headers;
    headers.append(http::Token::host, "rule-value");
    headers.append("x-one", "1");
    struct Case {
        // `set_host` decides first: when false, the host already in the headers stays. When true,
        // `preserve_host` picks the client's host, and otherwise the backend's host_header is
        // used.
        const char* name;
        bool preserve_host;
        bool set_host;
        const char* host;
    };
    const Case cases[] = {
        {"preserved host", true, true, "client.example"},
        {"member's own host", false, true, "10.0.0.5:8443"},
        {"a rule's host survives", false, false, "rule-value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.preserve_host = c.preserve_host;
        auto request = proxy::retry_request(http::MethodKind::head, http::kHttp2, headers, backend, "client.example",
                                            "/p?q", c.set_host);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->method, http::MethodKind::head);
        EXPECT_EQ(request->version, http::kHttp2);
        // The URI is built from request_origin in every case, so it keeps the TLS name even where
        // the host header carries the member's address.
        EXPECT_EQ(request->target, "https://tls-name.example:8443/p?q");
        EXPECT_EQ(request->headers.get(http::Token::host), c.host);
        EXPECT_EQ(request->headers.get("x-one"), "1");
        // A retry carries no body, which fits the rule in ReplaySafety that a request with one is
        // not replayed.
        EXPECT_TRUE(request->body.is_end_stream());
    }
    EXPECT_FALSE(proxy::retry_request(http::MethodKind::get, http::kHttp11, headers, backend, "c", "/a b", true));
}

TEST(Retries, ReplaySafety) {
    // The baseline that passes every condition. The facts not named here keep their defaults, and
    // each case below departs from it in one fact.
    const proxy::ReplayFacts safe{
        .empty_body = true, .method = http::MethodKind::get, .has_pool = true, .max_retries = 1};
    EXPECT_TRUE(proxy::replay_safe(safe));
    struct Case {
        const char* name;
        proxy::ReplayFacts facts;
        bool expected;
    };
    // Works on a copy of `safe`, so a false result can be traced to the single changed fact and no
    // change carries over to the next case.
    auto with = [&](auto change) {
        proxy::ReplayFacts f = safe;
        change(f);
        return f;
    };
    // GET, HEAD and OPTIONS may be replayed. PUT may not, although HTTP defines it as idempotent.
    const Case cases[] = {
        {"HEAD", with([](auto& f) { f.method = http::MethodKind::head; }), true},
        {"OPTIONS", with([](auto& f) { f.method = http::MethodKind::options; }), true},
        {"POST", with([](auto& f) { f.method = http::MethodKind::post; }), false},
        {"PUT", with([](auto& f) { f.method = http::MethodKind::put; }), false},
        {"GET with a body", with([](auto& f) { f.empty_body = false; }), false},
        {"route names a member", with([](auto& f) { f.route_names_member = true; }), false},
        {"administration plane", with([](auto& f) { f.admin_plane = true; }), false},
        {"WebSocket", with([](auto& f) { f.websocket = true; }), false},
        {"no pool", with([](auto& f) { f.has_pool = false; }), false},
        {"max_retries 0", with([](auto& f) { f.max_retries = 0; }), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(proxy::replay_safe(c.facts), c.expected);
    }
}

// The reason an attempt asks for a retry, from its kind, the error's retry flag and the status
// alone under the policy (the texts are chosen to mislead any reader of words).
TEST(Retries, ReasonOfAnAttempt) {
    using proxy::Attempt;
    using proxy::RetryReason;
    const auto failed = [](base::Error error) {
        Attempt attempt;
        attempt.kind = Attempt::Kind::failure;
        attempt.failure.emplace(std::move(error));
        return attempt;
    };
    const auto answered = [](std::uint16_t status) {
        Attempt attempt;
        attempt.kind = Attempt::Kind::response;
        // The response has to exist before its status is set, because the next line dereferences
        // it.
        attempt.response.emplace();
        attempt.response->status = status;
        return attempt;
    };
    const auto timed_out = [] { return Attempt{}; };  // the default attempt is a passed deadline
    // Each call starts from a fresh default policy, so a case states only the setting it changes.
    const auto policy = [](auto change) {
        balance::RetryPolicy p;  // one retry; connect errors, timeouts, 502/503/504
        change(p);
        return p;
    };
    const auto defaults = policy([](auto&) {});
    // Marked retryable, which alone makes it a connect retry: its kind is protocol, and the
    // "timeout 503" in its text must not count.
    const auto unsent = base::Error::data_plane(base::ErrorKind::protocol, base::ErrorSide::backend, "timeout 503")
                            .with_phase(base::ErrorPhase::connect)
                            .with_retry();
    // The opposite trap: kind, phase and text all speak of connecting, but the retry flag is
    // missing, so the expected reason is none.
    const auto sent = base::Error::io(base::IoKind::connection_refused, base::ErrorSide::backend, "connect refused")
                          .with_phase(base::ErrorPhase::connect);
    struct Case {
        const char* name;
        Attempt attempt;
        balance::RetryPolicy policy;
        RetryReason reason;
    };
    const Case cases[] = {
        {"nothing of the request sent", failed(unsent), defaults, RetryReason::connect},
        {"connect errors not retried", failed(unsent), policy([](auto& p) { p.retry_connect_errors = false; }),
         RetryReason::none},
        {"request already sent", failed(sent), defaults, RetryReason::none},
        {"failure without its error",
         [] {
             // A failure whose error was not filled in gives no reason to retry; retry_reason has
             // to check for the error before reading its flag.
             Attempt a;
             a.kind = Attempt::Kind::failure;
             return a;
         }(),
         defaults, RetryReason::none},
        {"listed status", answered(503), defaults, RetryReason::http_status},
        {"status not listed", answered(500), defaults, RetryReason::none},
        {"status from the pool's own list", answered(500), policy([](auto& p) { p.retry_statuses = {500}; }),
         RetryReason::http_status},
        {"listed status with retries off", answered(502), policy([](auto& p) { p.max_retries = 0; }),
         RetryReason::none},
        {"success", answered(200), defaults, RetryReason::none},
        {"response deadline passed", timed_out(), defaults, RetryReason::timeout},
        {"timeouts not retried", timed_out(), policy([](auto& p) { p.retry_timeouts = false; }), RetryReason::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the names lets a failing case print the reasons as text.
        EXPECT_EQ(proxy::name(proxy::retry_reason(c.attempt, c.policy)), proxy::name(c.reason));
    }
}

}  // namespace
