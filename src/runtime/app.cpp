/*
 * Changes the published configuration of a running server and starts the background tasks that
 * depend on it. A change flows from update_as through run_compile on the blocking pool into the
 * detached persist, which ends in publish; reconcile_docker and reload_certificates share
 * recompile_published, a shorter path to the same publish. CompileJob merges the Docker-generated
 * vhosts into the document for compiling and cuts them out again, so they are routed but not
 * stored. Both publishing paths hold persist_lock, so the snapshot loaded under it stays current
 * until they replace it.
 */
#include "runtime/app.h"

#include <algorithm>
#include <exception>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "acme/challenge.h"
#include "basic_auth/gate.h"
#include "docker/fetch.h"
#include "base/logging.h"
#include "proxy/compress.h"
#include "runtime/cache_revision.h"
#include "tls/store.h"
#include "update_check/poll.h"

namespace runtime {

namespace {

using SnapshotPtr = std::shared_ptr<const config::Snapshot>;

const std::shared_ptr<spdlog::logger>& runtime_log() {
    static const auto log = base::logging::get("zel_gate::runtime");
    return log;
}

config::UpdateError refused(config::UpdateErrorKind kind, std::string message) {
    return config::UpdateError{kind, std::move(message)};
}
config::UpdateError invalid(const base::Error& error) {
    return refused(config::UpdateErrorKind::invalid, error.joined());
}

// The sign is tested before the cast: -1 would otherwise turn into 2^64 - 1 and could equal a huge
// `expected`.
bool is_revision(std::int64_t published, std::uint64_t expected) {
    return published >= 0 && static_cast<std::uint64_t>(published) == expected;
}

// The revision a snapshot of `expected + 1` carries; past the signed range the store refuses the
// write anyway, so the value only has to stay representable.
std::int64_t successor(std::uint64_t expected) {
    // Clamping before the addition avoids signed overflow: 7 gives 8, while 2^63 - 1 is first
    // lowered to 2^63 - 2 and gives 2^63 - 1 again.
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(expected, max - 1) + 1);
}

// Cuts the Docker-generated vhosts (everything after the first `own`) out of the freshly
// compiled snapshot's source document; they stay in its routing.
SnapshotPtr cut_generated(SnapshotPtr compiled, std::size_t own) {
    // With own = 3 and five vhosts, the entries at index 3 and 4 are erased. With nothing
    // generated the snapshot comes back untouched and no copy is made.
    if (!compiled->config || compiled->config->vhosts.size() <= own) return compiled;
    // The edit is made on a copy, which then replaces the snapshot's document pointer. The cut by
    // position relies on with_generated appending behind the administrator's own vhosts.
    auto document = std::make_shared<config::Config>(*compiled->config);
    document->vhosts.erase(document->vhosts.begin() + static_cast<std::ptrdiff_t>(own), document->vhosts.end());
    // Nothing else holds the snapshot yet: it was compiled for this call.
    std::const_pointer_cast<config::Snapshot>(compiled)->config = std::move(document);
    return compiled;
}

// The result of one CompileJob. persist uses all three parts; recompile_published ignores
// `invalidation`, because it leaves the cache alone.
struct Compiled {
    SnapshotPtr snapshot;
    CacheInvalidation invalidation;
    // The agents whose generated vhosts were left out, ascending agent id.
    std::vector<docker::Skipped> docker_skipped;
};

// `document` with the vhosts of `agents` appended, in that order.
config::Config with_generated(const config::Config& document, const std::vector<const docker::AgentVhosts*>& agents) {
    // Working on a clone keeps `document` free of generated vhosts, so the fallback loop can
    // extend the same base again for each attempt.
    config::Config out = document.clone();
    for (const auto* agent : agents) out.vhosts.insert(out.vhosts.end(), agent->vhosts.begin(), agent->vhosts.end());
    return out;
}

// Everything a compilation reads of the state, copied so the job owns it.
struct CompileJob {
    std::shared_ptr<const DockerView> view;
    config::Config document;
    std::int64_t revision = 0;
    SnapshotPtr active;  // compiled against; also the old document of the cache comparison
    // Keeps the state alive while the job runs on the pool; compile reads the validation policy
    // and the start-up addresses and listeners through it.
    std::shared_ptr<const App> app;
    config::CompileServices services;

    // Attempts of one job differ in `candidate` alone: revision, active snapshot and services stay
    // the same, so a failing attempt can be blamed on the vhosts just added.
    base::Result<SnapshotPtr> compile(config::Config candidate) const {
        return config::compile_with_active(std::move(candidate), revision, app->validation, app->startup_addresses,
                                           active.get(), app->startup_listeners, services);
    }

    // What the agents report must never block the administrator: when the generated vhosts
    // break the compile, the document compiles without them and the agents are added back one
    // at a time in id order, each kept only while the compile still succeeds. A fault of the
    // document itself is answered as its own error.
    base::Result<SnapshotPtr> compile_leaving_out_agents(const docker::Generation& generation,
                                                         std::vector<docker::Skipped>& skipped) const {
        // The document is compiled on its own first. If that fails, no agent is at fault and the
        // error goes to the caller; if it succeeds, this result is the fallback should every agent
        // be rejected.
        auto compiled = compile(document.clone());
        if (!compiled) return compiled;
        // These pointers refer into `generation`, which the caller keeps alive for the whole call.
        std::vector<const docker::AgentVhosts*> candidates;
        for (const auto& agent : generation.agents) {
            // An agent without vhosts adds nothing to the document, so trying it would cost a full
            // compile for the same result.
            if (!agent.vhosts.empty()) candidates.push_back(&agent);
        }
        // The order decides who wins a clash: if two agents compile alone but not together, the
        // one with the lower id is kept and the other is skipped, on every run alike.
        std::sort(candidates.begin(), candidates.end(),
                  [](const auto* a, const auto* b) { return a->agent_id < b->agent_id; });
        std::vector<const docker::AgentVhosts*> kept;
        for (const auto* agent : candidates) {
            kept.push_back(agent);
            // Each attempt compiles the document with all agents kept so far plus the new one.
            // With agents 1, 2 and 3 where 2 is broken, the attempts are {1}, {1, 2} and {1, 3},
            // and the last one is the result.
            auto attempt = compile(with_generated(document, kept));
            if (attempt) {
                compiled = std::move(attempt);
            } else {
                // Without this removal the rejected agent would stay in `kept` and make every
                // later attempt fail too.
                kept.pop_back();
                skipped.push_back(docker::Skipped{agent->agent_id, attempt.error().joined()});
            }
        }
        return compiled;
    }

    // Good for one call, since it may move the document out of the job. The usual case costs a
    // single compile with all agents; the step-by-step fallback runs when that compile fails.
    base::Result<Compiled> operator()() {
        // Counted before the document can be moved away below; cut_generated needs it to tell own
        // vhosts from generated ones.
        const std::size_t own = document.vhosts.size();
        auto generation = view->generate(document);
        if (!generation) return std::unexpected(std::move(generation.error()));
        // Starts with the agents that generation itself left out; the fallback appends those that
        // broke the compile.
        std::vector<docker::Skipped> skipped = std::move(generation->skipped);
        base::Result<SnapshotPtr> compiled;
        if (generation->empty()) {
            compiled = compile(std::move(document));
        } else {
            std::vector<const docker::AgentVhosts*> all;
            for (const auto& agent : generation->agents) all.push_back(&agent);
            compiled = compile(with_generated(document, all));
            if (!compiled) compiled = compile_leaving_out_agents(*generation, skipped);
        }
        if (!compiled) return std::unexpected(std::move(compiled.error()));
        // The list has two sources by now, so it is sorted as a whole. publish compares it with
        // the previous list element by element, and a mere change of order would count as a
        // change.
        std::sort(skipped.begin(), skipped.end(),
                  [](const docker::Skipped& a, const docker::Skipped& b) { return a.agent_id < b.agent_id; });
        // The cut comes before the cache revisions are computed, so the new one describes the
        // document without its generated vhosts.
        auto snapshot = cut_generated(std::move(*compiled), own);
        const auto old_revision = cache_revision(*active->config);
        const auto new_revision = cache_revision(*snapshot->config);
        // Nothing else holds the snapshot yet: it was compiled for this call.
        std::const_pointer_cast<config::Snapshot>(snapshot)->cache_revision = new_revision;
        return Compiled{std::move(snapshot), CacheInvalidation::compare(old_revision, new_revision),
                        std::move(skipped)};
    }
};

// A compilation on the blocking pool; `task_failed` answers a job that ended without a result.
// The permit travels with the job and comes back with its result.
struct JobOutcome {
    std::optional<base::Result<Compiled>> result;  // empty: the job failed abnormally
    base::Semaphore::Permit permit;
};

// Moves `permit` into the job and gives it back with the result, so a compilation still running on
// the pool keeps its permit even when nobody waits for it. A job that ends abnormally yields
// `failed` with the text of `task_failed`; a document that does not compile yields `invalid` with
// the compiler's message chain.
asio::awaitable<std::expected<Compiled, config::UpdateError>> run_compile(base::BlockingPool& pool, CompileJob job,
                                                                          base::Semaphore::Permit& permit,
                                                                          const char* task_failed) {
    auto body = [job = std::move(job), permit = std::move(permit)]() mutable {
        JobOutcome outcome;
        // An exception leaves `result` empty instead of escaping, so the job still returns an
        // outcome.
        try {
            outcome.result.emplace(job());
        } catch (...) {
        }
        outcome.permit = std::move(permit);
        return outcome;
    };
    std::optional<JobOutcome> outcome;
    // Covers a failure of the pool run itself, as opposed to one inside the job; `outcome` then
    // stays empty and is answered in the same way.
    try {
        outcome.emplace(co_await pool.run(std::move(body)));
    } catch (...) {
    }
    if (!outcome || !outcome->result) co_return std::unexpected(refused(config::UpdateErrorKind::failed, task_failed));
    // Restored before the compile result is examined, so the caller holds its permit again even
    // when the document was invalid. After an abnormal end it is not restored.
    permit = std::move(outcome->permit);
    if (!*outcome->result) co_return std::unexpected(invalid(outcome->result->error()));
    co_return std::move(**outcome->result);
}

}  // namespace

// What an update hands from update_as to persist. It lives on the heap because persist may outlast
// the coroutine that filled it, and its permit keeps the update counted until persist is done.
struct App::Pending {
    std::string actor;
    std::uint64_t expected = 0;
    config::Config document;  // as submitted, for a recompilation under the lock
    SnapshotPtr active;       // compiled against; held so its address stays unique
    Compiled compiled;
    base::Semaphore::Permit permit;
};

std::pair<settings::Administration, std::optional<std::pair<std::string, std::string>>> effective_administration(
    const config::Config& document, const net::SocketAddress& admin_listen) {
    // Works on a copy, so the document keeps the `listen` address as written. An id that matches
    // no certificate leaves the hosts unchanged and the files empty.
    settings::Administration administration = document.administration;
    administration.listen = admin_listen;
    std::optional<std::pair<std::string, std::string>> files;
    if (administration.certificate_id) {
        const auto& certificates = document.tls.certificates;
        const auto it = std::find_if(certificates.begin(), certificates.end(),
                                     [&](const auto& c) { return c.id == *administration.certificate_id; });
        if (it != certificates.end()) {
            auto& hosts = administration.allowed_hosts;
            hosts.insert(hosts.end(), it->hosts.begin(), it->hosts.end());
            // std::unique drops adjacent duplicates, hence the sort before it: allowed hosts [b,
            // a] with certificate hosts [b, c] become [a, b, c].
            std::sort(hosts.begin(), hosts.end());
            hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
            files.emplace(it->cert_file, it->key_file);
        }
    }
    return {std::move(administration), std::move(files)};
}

namespace {

// The counters are shared pointers, so a holder can keep counting without looking the host up
// again. Should an id occur twice, one entry remains, the last one made.
std::map<std::string, std::shared_ptr<stream::Metrics>, std::less<>> zeroed_stream_metrics(
    const std::vector<stream::Host>& hosts) {
    std::map<std::string, std::shared_ptr<stream::Metrics>, std::less<>> out;
    for (const auto& host : hosts) out.insert_or_assign(host.id, std::make_shared<stream::Metrics>());
    return out;
}

}  // namespace

// Members are initialised in the order the header declares them, and several depend on it:
// `stream_metrics` reads `streams`, and `diagnostics` takes the already built `shutdown` token.
// `snapshot_` is declared last because it moves `init.snapshot` away, which the listeners,
// streams, administration, TLS, Prometheus and log members read before. Moving it up in the header
// would leave those reads with a null pointer.
App::App(AppInit&& init, base::BlockingPool& blocking)
    : store(std::move(init.store)),
      validation(init.validation),
      startup_addresses(init.startup_addresses),
      startup_locks(init.startup_locks),
      startup_listeners(init.snapshot->frontend_sockets),
      streams(init.snapshot->config->streams),
      stream_metrics(zeroed_stream_metrics(streams)),
      administration(effective_administration(*init.snapshot->config, init.validation.admin_listen).first),
      admin_certificate_files(effective_administration(*init.snapshot->config, init.validation.admin_listen).second),
      tls_policy(init.snapshot->config->tls.policy),
      prometheus(init.snapshot->config->prometheus),
      max_inflight(init.max_inflight),
      upstream_timeout(init.upstream_timeout),
      body_idle_timeout(init.body_idle_timeout),
      websocket_idle_timeout(init.websocket_idle_timeout),
      started(std::chrono::steady_clock::now()),
      basic_auth_permits(base::Semaphore::create(basic_auth::kVerificationPermits)),
      basic_auth_limits(std::make_shared<basic_auth::Limits>()),
      basic_auth_remembered(std::make_shared<basic_auth::Remembered>()),
      event_viewers(base::Semaphore::create(8)),
      certificate_uploads(base::Semaphore::create(2)),
      inflight(std::make_shared<proxy::InflightLimit>(init.max_inflight)),
      update_permits(base::Semaphore::create(kUpdatePermits)),
      persist_lock(base::Semaphore::create(1)),
      metrics(std::make_shared<metrics::Metrics>()),
      logs(logging::Logs::start(init.snapshot->config->logging)),
      geoip(init.geoip ? std::move(init.geoip) : empty_geoip()),
      components(std::move(init.components)),
      diagnostics(diagnostics::Diagnostics::start(shutdown, blocking)),
      blocking_(blocking),
      compile_owner_(std::move(init.compile_owner)),
      compile_(init.compile),
      snapshot_(std::make_unique<SnapshotCell>(std::move(init.snapshot), asio::any_io_executor(blocking.executor()))) {}

App::~App() = default;

void App::start_update_check(const asio::any_io_executor& ex, update_check::Config config,
                             update_check::FetchOptions options) {
    // Runs before `config` is moved into the loop, and lets the status show the settings before
    // the task has done anything.
    update_status->configure(config);
    tasks.spawn(ex, update_check::poll_loop(std::move(config), update_status, shutdown, std::move(options)));
}

std::shared_ptr<App> App::create(AppInit init, base::BlockingPool& blocking) {
    // The constructor is private, which rules out std::make_shared. The object must be owned by a
    // shared_ptr because shared_from_this and weak_from_this are used on it.
    return std::shared_ptr<App>(new App(std::move(init), blocking));
}

// Does the checks and the compile in the caller's coroutine, where cancelling is harmless because
// nothing has been stored. The revision conflict is decided later, in persist, under the lock.
asio::awaitable<std::expected<config::Envelope, config::UpdateError>> App::update_as(std::string actor,
                                                                                     std::uint64_t expected,
                                                                                     config::Config document) {
    auto permit = update_permits->try_acquire();
    if (!permit)
        co_return std::unexpected(refused(config::UpdateErrorKind::busy, "configuration update queue is full"));
    // 2^64 - 1 has no successor: adding one in persist would wrap to revision 0.
    if (expected == std::numeric_limits<std::uint64_t>::max())
        co_return std::unexpected(refused(config::UpdateErrorKind::out_of_range, "revision overflow"));

    // Loaded before the Docker view is awaited. If a reconcile publishes during that wait,
    // `active` is no longer the published pointer and persist compiles again; loaded afterwards,
    // an outdated view could pass unnoticed.
    SnapshotPtr active = load();
    auto view = co_await components.docker->snapshot();

    if (auto locked = startup_locks.validate(document, validation.admin_listen); !locked) {
        co_return std::unexpected(invalid(locked.error()));
    }
    // Compares the submitted document with the active one, so it needs the snapshot loaded above.
    if (auto kept = tls::validate_certificate_removals(*active->config, document); !kept) {
        co_return std::unexpected(invalid(kept.error()));
    }
    // The next start reads the exporter's token from this process's environment and ends on an
    // error: a document it could not start with is never stored.
    if (document.prometheus.enabled) {
        if (auto token = document.prometheus.token(); !token) co_return std::unexpected(invalid(token.error()));
    }

    auto pending = std::make_shared<Pending>();
    pending->actor = std::move(actor);
    pending->expected = expected;
    // Cloned now because the original is moved into the job below, and persist needs an uncompiled
    // document if it has to start over.
    pending->document = document.clone();
    pending->active = active;
    CompileJob job{std::move(view), std::move(document), successor(expected), active, shared_from_this(), compile_};
    auto compiled = co_await run_compile(blocking_, std::move(job), *permit, "configuration validation task failed");
    if (!compiled) co_return std::unexpected(std::move(compiled.error()));
    pending->compiled = std::move(*compiled);
    // From here on the permit belongs to the persist task, so a caller that gives up does not free
    // a place while its change is still being stored.
    pending->permit = std::move(*permit);

    // Detached: the caller's cancellation must not reach the persist task. The result comes back
    // through a channel the caller may stop waiting on.
    using Result = std::expected<config::Envelope, config::UpdateError>;
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::shared_ptr<Result>)>;
    const auto ex = co_await asio::this_coro::executor;
    // Room for one result lets try_send succeed when nobody is receiving yet. The handler shares
    // ownership, so the channel also survives a caller that has gone.
    auto channel = std::make_shared<Channel>(ex, 1);
    asio::co_spawn(ex, persist(shared_from_this(), std::move(pending)),
                   [channel](std::exception_ptr error, Result result) {
                       (void)channel->try_send(boost::system::error_code{},
                                               error ? nullptr : std::make_shared<Result>(std::move(result)));
                   });
    // as_tuple reports a cancelled wait as an error code instead of an exception. An error code
    // ends just the waiting, and the change may still be stored and published; a null result means
    // persist threw.
    auto [ec, result] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || !result) co_return std::unexpected(refused(config::UpdateErrorKind::failed, "configuration task failed"));
    co_return std::move(*result);
}

// Static with an owning `self`, because the detached task must keep the state alive on its own.
// The order inside is check, store, side effects, publish, so each refusal returns with the old
// configuration still in force.
asio::awaitable<std::expected<config::Envelope, config::UpdateError>> App::persist(std::shared_ptr<App> self,
                                                                                   std::shared_ptr<Pending> pending) {
    auto lock = co_await self->persist_lock->acquire();
    if (!lock) co_return std::unexpected(refused(config::UpdateErrorKind::failed, "configuration task failed"));

    const SnapshotPtr published = self->load();
    // Of two updates that both expect revision 7, the first publishes 8; the second then finds 8
    // instead of 7 and is refused as a conflict.
    if (!is_revision(published->revision, pending->expected)) {
        co_return std::unexpected(
            refused(config::UpdateErrorKind::conflict, "configuration changed; reload before saving"));
    }
    // A pointer comparison, since the revision is already known to match and a republished
    // snapshot carries the same number.
    if (published != pending->active) {
        // A reload or reconcile republished this revision after the compilation: compile again
        // against what is published now.
        auto view = co_await self->components.docker->snapshot();
        CompileJob job{std::move(view), pending->document.clone(), successor(pending->expected), published, self,
                       self->compile_};
        auto compiled = co_await run_compile(self->blocking_, std::move(job), pending->permit,
                                             "configuration validation task failed");
        if (!compiled) co_return std::unexpected(std::move(compiled.error()));
        pending->compiled = std::move(*compiled);
    }

    // Bound after the possible recompilation, so it names the snapshot to be stored. The reference
    // stays valid because this coroutine shares ownership of `pending`.
    const SnapshotPtr& next = pending->compiled.snapshot;
    // Written before anything in memory changes: if the write fails, cache, limiter, logs and
    // published snapshot are as they were. The stored text comes from the cut document, without
    // generated vhosts.
    auto stored = co_await self->store.replace_as(pending->actor, pending->expected, next->config->serialize());
    if (!stored) {
        runtime_log()->error("configuration persistence failed error={}", stored.error().message());
        co_return std::unexpected(refused(config::UpdateErrorKind::failed, "configuration was not saved"));
    }
    // The outer error above means the write failed; a false value here means the store refused
    // because its own revision is not the expected one.
    if (!*stored) {
        co_return std::unexpected(refused(config::UpdateErrorKind::conflict,
                                          "stored revision differs; external SQLite writes are unsupported"));
    }

    const std::uint64_t revision = pending->expected + 1;
    config::Envelope envelope{revision, next->config->clone()};
    const auto& changed = pending->compiled.invalidation.changed;
    if (changed) self->components.cache->purge(*changed);
    self->components.cache->configure(next->config->cache);
    // Runs for every applied update, whether or not the limits changed; recompile_published does
    // not touch the limiter.
    self->components.limiter->reset();
    self->logs->configure(next->config->logging);
    // Requests still on the old snapshot carry the old revision: after the purge they get no
    // ticket and store nothing.
    self->publish(next, std::move(pending->compiled.docker_skipped));
    runtime_log()->info("configuration applied revision={}", revision);
    // Released as soon as the snapshot is published, so the next waiting publication need not wait
    // for this coroutine to be torn down.
    lock->release();
    pending->permit.release();
    co_return envelope;
}

// Takes the published document through the compiler again under its own revision, so updates that
// expect this revision remain valid. The lock is held from loading to publishing; without it, an
// update published in between would be overwritten by the older document.
asio::awaitable<std::expected<std::shared_ptr<const config::Snapshot>, config::UpdateError>> App::recompile_published(
    const char* task_failed) {
    auto lock = co_await persist_lock->acquire();
    if (!lock) co_return std::unexpected(refused(config::UpdateErrorKind::failed, task_failed));
    const SnapshotPtr active = load();
    auto view = co_await components.docker->snapshot();
    CompileJob job{std::move(view), active->config->clone(), active->revision, active, shared_from_this(), compile_};
    // run_compile wants a permit to carry; this path has none to give, and reload_certificates
    // keeps its own in its frame.
    base::Semaphore::Permit none;
    auto compiled = co_await run_compile(blocking_, std::move(job), none, task_failed);
    if (!compiled) co_return std::unexpected(std::move(compiled.error()));
    publish(compiled->snapshot, std::move(compiled->docker_skipped));
    co_return compiled->snapshot;
}

asio::awaitable<std::expected<void, config::UpdateError>> App::reconcile_docker() {
    auto published = co_await recompile_published("Docker reconcile task failed");
    if (!published) co_return std::unexpected(std::move(published.error()));
    co_return std::expected<void, config::UpdateError>{};
}

// Replaces the skipped list first and the snapshot second, so a reader of both may briefly see the
// new list beside the old snapshot.
void App::publish(SnapshotPtr next, std::vector<docker::Skipped> skipped) {
    {
        // Guards against docker_skipped, whose callers do not hold persist_lock. The inner scope
        // ends before the snapshot is swapped.
        std::lock_guard lock(docker_skipped_mutex_);
        // Warnings are logged when the list changes, so an agent that stays broken in the same way
        // is not reported again on each reconcile.
        if (skipped != docker_skipped_) {
            for (const auto& agent : skipped) {
                runtime_log()->warn("Docker agent vhosts skipped agent={} error={}", agent.agent_id, agent.error);
            }
            docker_skipped_ = std::move(skipped);
        }
    }
    snapshot_->publish(std::move(next));
}

std::vector<docker::Skipped> App::docker_skipped() const {
    std::lock_guard lock(docker_skipped_mutex_);
    return docker_skipped_;
}

docker::Fetch App::docker_fetch() const {
    // The function captures the pool and not `this`, so a polling loop that holds it does not keep
    // the state alive; the pool has to outlive every copy.
    base::BlockingPool* pool = &blocking_;
    return [pool](docker::Agent agent) {
        docker::FetchOptions options;
        options.blocking = pool;
        return docker::fetch(std::move(agent), options);
    };
}

std::vector<docker::Observation> App::docker_observations() const {
    const auto manager = components.docker->manager();
    if (!manager) return {};
    return manager->view();
}

docker::Settings App::docker_settings() const { return load()->config->docker_agents; }

asio::awaitable<base::Status> App::reconcile_observations() {
    auto reconciled = co_await reconcile_docker();
    if (!reconciled) co_return base::fail(std::move(reconciled.error().message));
    co_return base::Status{};
}

// Without a manager the answer is an empty list. If the poll changed something but the reconcile
// fails, the caller gets that error instead of the observations.
asio::awaitable<std::expected<std::vector<docker::Observation>, config::UpdateError>> App::refresh_docker() {
    const auto manager = components.docker->manager();
    if (!manager) co_return std::vector<docker::Observation>{};
    auto refreshed = co_await manager->refresh(docker_settings(), true, docker_fetch(), shutdown);
    if (!refreshed)
        co_return std::unexpected(refused(config::UpdateErrorKind::shutting_down, "server is shutting down"));
    // Unchanged observations would compile to the same routing, so the recompilation is spared.
    if (refreshed->changed) {
        auto reconciled = co_await reconcile_docker();
        if (!reconciled) co_return std::unexpected(std::move(reconciled.error()));
    }
    co_return std::move(refreshed->observations);
}

void App::start_docker_polling(const asio::any_io_executor& ex) {
    const auto manager = components.docker->manager();
    if (!manager) return;
    // The loop gets a weak reference, as a strong one would keep the state alive for as long as
    // the loop runs. The renewal loop is started in the same way.
    std::weak_ptr<docker::PollHost> host = weak_from_this();
    tasks.spawn(ex, docker::poll_loop(std::move(host), manager, docker_fetch(), shutdown));
}

void App::start_renewal_loop(const asio::any_io_executor& ex, acme::LoopTiming timing) {
    std::weak_ptr<acme::Host> host = weak_from_this();
    tasks.spawn(ex, acme::renewal_loop(std::move(host), shutdown, std::move(timing)));
}

// Judged by the sockets bound at start-up, so a later document cannot change the answer; without
// listeners it is false.
bool App::plain_http_listener() const {
    return std::any_of(startup_listeners.begin(), startup_listeners.end(),
                       [](const vhost::Listener& listener) { return !listener.tls; });
}

// Goes through update_as with the same permits, checks and conflict rule, and passes on the
// document without its revision.
asio::awaitable<std::expected<config::Config, config::UpdateError>> App::publish_as(std::string actor,
                                                                                    std::uint64_t expected,
                                                                                    config::Config document) {
    auto updated = co_await update_as(std::move(actor), expected, std::move(document));
    if (!updated) co_return std::unexpected(std::move(updated.error()));
    co_return std::move(updated->config);
}

asio::awaitable<std::expected<std::uint64_t, config::UpdateError>> App::reload_certificates() {
    // Held in this frame until the reload has finished, which makes a reload count against the
    // same limit as the updates.
    auto permit = update_permits->try_acquire();
    if (!permit)
        co_return std::unexpected(refused(config::UpdateErrorKind::busy, "configuration update queue is full"));
    auto published = co_await recompile_published("certificate reload task failed");
    if (!published) co_return std::unexpected(std::move(published.error()));
    const auto revision = static_cast<std::uint64_t>((*published)->revision);
    runtime_log()->info("configured certificates reloaded from disk revision={}", revision);
    co_return revision;
}

namespace {

// Asks the state anew on each load, so the proxy sees a newly published configuration without its
// services being rebuilt.
class PublishedSnapshots final : public proxy::SnapshotSource {
public:
    explicit PublishedSnapshots(std::shared_ptr<App> app) : app_(std::move(app)) {}
    std::shared_ptr<const config::Snapshot> load() const override { return app_->load(); }

private:
    std::shared_ptr<App> app_;
};

}  // namespace

// Most parts are shared with the state, so limits and counters hold for both; the timeouts are
// copied, which is enough because they are constant in the state.
proxy::Services proxy_services(const std::shared_ptr<App>& app) {
    proxy::Services services;
    services.snapshots = std::make_shared<PublishedSnapshots>(app);
    services.metrics = app->metrics;
    services.logs = app->logs;
    services.inflight = app->inflight;
    services.body_idle_timeout = app->body_idle_timeout;
    // HTTP/3 endpoints are bound only at start-up: the bindings of that moment decide Alt-Svc.
    services.listener_bindings = std::make_shared<const http3::ListenerTable>(app->startup_listeners);
    services.backend = app->components.backend ? app->components.backend : Components::stand_ins().backend;
    services.shutdown = app->shutdown;
    services.geoip = app->geoip;
    if (app->components.limiter) services.limiter = app->components.limiter->table();
    services.basic_auth_limits = app->basic_auth_limits;
    services.basic_auth_remembered = app->basic_auth_remembered;
    services.basic_auth_permits = app->basic_auth_permits;
    // A plain pointer without ownership: the pool must outlive the services.
    services.blocking = &app->blocking();
    services.upstream_timeout = app->upstream_timeout;
    services.encoder = std::make_shared<const proxy::CompressionEncoder>();
    services.transform_metrics = app->transform_metrics;
    services.tunnels = app->tunnels;
    services.tasks = app->tasks;
    services.websocket_idle_timeout = app->websocket_idle_timeout;
    // Without an ACME manager `challenges` is left unset.
    if (app->components.acme) {
        services.challenges = std::make_shared<const acme::Challenge>(app->components.acme,
                                                                      app->validation.certificate_dir, app->blocking());
    }
    services.cache = app->components.cache;
    return services;
}

}  // namespace runtime
