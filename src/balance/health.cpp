/*
 * Probes pool members in the background and does their periodic upkeep. On each tick `health_loop`
 * takes the current pools, samples traffic, ends elapsed passive ejections and spawns a detached
 * `probe` for members whose state grants a claim. `probe` races `run_probe` against the check's
 * timeout, reports a one-word outcome to the member's `BackendState` and logs a change of health.
 * If it ends before reporting, `ProbeClaim` gives the claim back.
 */
#include "balance/health.h"

#include <atomic>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/timeout.h"
#include "upstream/builder.h"
#include "upstream/client.h"
#include "upstream/connector.h"
#include "upstream/probe.h"

namespace balance {

namespace asio = boost::asio;

namespace {

// Clears the member's probe claim when a probe ends without reporting (aborted, failed to
// start), so the member is never left unprobed.
class ProbeClaim {
public:
    explicit ProbeClaim(std::shared_ptr<BackendState> state) : state_(std::move(state)) {}
    ~ProbeClaim() {
        if (state_) state_->abandon_probe();
    }
    // A copy would abandon the same claim a second time.
    ProbeClaim(const ProbeClaim&) = delete;
    ProbeClaim& operator=(const ProbeClaim&) = delete;
    void reported() { state_.reset(); }

private:
    std::shared_ptr<BackendState> state_;
};

// Stricter than a header value check: spaces and tabs fail too, since the text goes into a request
// target or a host name. Empty text passes.
bool visible_text(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E) return false;
    }
    return true;
}

// Both references must outlive the coroutine; `probe` keeps the member and the check in its own
// frame. The returned views point at string literals, so they stay valid after this frame is gone.
asio::awaitable<std::string_view> run_probe(const Member& member, const HealthCheck& check) {
    const config::CompiledBackend& backend = *member.backend;
    if (check.mode == HealthMode::tcp) {
        const upstream::AddressPolicy* policy = upstream::policy_of(backend.address_policy);
        if (policy == nullptr) co_return "connect";
        auto reached = co_await upstream::tcp_probe(backend.origin, *policy);
        co_return reached ? "ok" : "connect";
    }
    http::Request request;
    request.method = http::MethodKind::get;
    request.target = backend.request_origin + check.path;
    // The outcome "request" means the request could not be formed, so nothing was sent to the
    // backend.
    if (!visible_text(check.path) || !upstream::split_uri(request.target)) co_return "request";
    const std::string_view host =
        check.host ? std::string_view(*check.host)
                   : (visible_text(backend.host_header) ? std::string_view(backend.host_header) : std::string_view());
    if (!request.headers.set(http::Token::host, host) || !request.headers.set(http::Token::connection, "close") ||
        !request.headers.set(http::Token::user_agent, health_user_agent())) {
        co_return "request";
    }
    const auto client = upstream::client_of(backend.client);
    if (!client) co_return "connect";
    auto sent = co_await client->send(request, http::Body());
    if (!sent) co_return "connect";
    const std::uint16_t status = sent->status;
    // Both ends of the range are included: with 200 to 299, status 299 is "ok" and 300 is
    // "http_status".
    co_return status >= check.expected_status_min&& status <= check.expected_status_max ? "ok" : "http_status";
}

std::chrono::milliseconds bounded_ms(std::uint64_t ms) {
    // Beyond this a limit means "none" (thirty years).
    constexpr std::uint64_t kThirtyYears = 30ull * 365 * 24 * 3600 * 1000;
    // Thirty years are about 9.5e17 nanoseconds, which still fits a signed 64-bit count (about
    // 9.2e18), so converting the result to the clock's finer unit does not overflow.
    return std::chrono::milliseconds(std::min(ms, kThirtyYears));
}

}  // namespace

std::string_view health_user_agent() { return "ZelGate-health/" ZG_VERSION; }

asio::awaitable<void> probe(std::shared_ptr<const Member> member, HealthCheck check) {
    // Taken before anything can suspend or throw, so each early exit below gives the claim back.
    ProbeClaim claim(member->state);
    const auto start = SteadyClock::now();
    auto raced = co_await base::run_until(base::Until::after(bounded_ms(check.timeout_ms)), run_probe(*member, check));
    // Aborted with the loop: no outcome.
    if (raced.ended == base::Ended::cancelled) co_return;
    std::string_view outcome = raced.value ? *raced.value : std::string_view("timeout");
    const auto elapsed = SteadyClock::now() - start;
    // Only a probe that succeeded can become "slow", and only above the limit: with 500 ms,
    // exactly 500 ms is still "ok". A limit of 0 turns the test off.
    if (outcome == "ok" && check.slow_response_ms > 0 && elapsed > bounded_ms(check.slow_response_ms)) outcome = "slow";
    BackendState& state = *member->state;
    const bool before = state.healthy();
    state.observe_active(check, outcome, elapsed);
    // Let go only after the observation has been made; until then the destructor still abandons
    // the claim.
    claim.reported();
    const bool after = state.healthy();
    if (before != after) log_health_change(*member, after, "", outcome);
}

asio::awaitable<void> health_loop(std::weak_ptr<const PoolSource> source, base::CancellationToken token) {
    const auto executor = co_await asio::this_coro::executor;
    // Probes still running when the loop ends, however it ends, are aborted.
    const base::CancellationToken probes = token.child();
    // Declared after `probes`, so it is destroyed first and its reference is still valid when it
    // cancels.
    struct AbortProbes {
        const base::CancellationToken& probes;
        ~AbortProbes() { probes.cancel(); }
    } abort_probes{probes};
    // Shared because the detached probes may still hold the counter after this coroutine's frame
    // is gone.
    auto running = std::make_shared<std::atomic<std::size_t>>(0);
    std::size_t cursor = 0;
    auto next_tick = SteadyClock::now();
    while (!token.is_cancelled()) {
        {
            // The strong references to the source and its pools live only in this block, so the
            // loop does not keep an old configuration alive while it sleeps. The raw `Pool`
            // pointers in `pairs` rely on `pools` within it.
            const auto pools_source = source.lock();
            if (!pools_source) break;
            const auto pools = pools_source->current_pools();
            struct Pair {
                std::shared_ptr<Member> member;
                const Pool* pool;
            };
            std::vector<Pair> pairs;
            for (const auto& pool : pools) {
                for (const auto& member : pool->members()) pairs.push_back({member, pool.get()});
            }
            const auto now = SteadyClock::now();
            for (const auto& pair : pairs) {
                pair.member->state->sample_traffic(now);
                const Settings& settings = pair.pool->settings();
                if (pair.member->state->end_passive_ejection(settings.health_check, settings.passive_health, now)) {
                    log_health_change(*pair.member, true, "passive", "ejection_elapsed");
                }
            }
            const std::size_t n = pairs.size();
            for (std::size_t k = 0; k < n; ++k) {
                if (running->load(std::memory_order_relaxed) >= kMaxRunningProbes) break;
                const std::size_t i = (cursor + k) % n;
                const Pair& pair = pairs[i];
                if (!pair.member->member.enabled) continue;
                const HealthCheck& check = pair.pool->settings().health_check;
                if (!pair.member->state->claim_probe(check, now)) continue;
                running->fetch_add(1, std::memory_order_relaxed);
                // The lambda has no captures on purpose: the closure is a temporary that dies
                // after this statement, while its coroutine runs on. Arguments taken by value are
                // kept in the coroutine frame instead.
                asio::co_spawn(
                    executor,
                    [](std::shared_ptr<const Member> member, HealthCheck check,
                       std::shared_ptr<std::atomic<std::size_t>> count,
                       base::CancellationToken abort) -> asio::awaitable<void> {
                        struct Done {
                            std::shared_ptr<std::atomic<std::size_t>> count;
                            ~Done() { count->fetch_sub(1, std::memory_order_relaxed); }
                        } done{std::move(count)};
                        co_await base::unless_cancelled(abort, probe(std::move(member), std::move(check)));
                    }(pair.member, check, running, probes),
                    asio::detached);
                // The next tick resumes behind the last member started, so the probe limit does
                // not favour the front of the list. With 40 due members and 16 free places, one
                // tick starts 0 to 15 and the next begins at 16.
                cursor = (i + 1) % n;
            }
        }
        // The next tick; missed ticks are skipped.
        next_tick += kHealthTick;
        const auto now = SteadyClock::now();
        // A tick due at 1000 ms whose work lasts until 1600 ms moves from 1250 to 1600 instead of
        // running several ticks in a row. The extra millisecond below keeps the sleep above zero.
        if (next_tick < now) next_tick = now;
        if (!co_await base::sleep_unless_cancelled(next_tick - now + std::chrono::milliseconds(1), token)) break;
    }
}

}  // namespace balance
