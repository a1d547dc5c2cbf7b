// The configuration update pipeline over a real store: what an update stores, audits, applies
// and publishes, every refusal leaving all state as it was, the update queue, and the
// republications (certificate reload, Docker reconcile) racing with updates.

#include <limits>

#include <boost/asio/co_spawn.hpp>

#include "runtime/cache_revision.h"
#include "support/app_fixture.h"

namespace app_test {
namespace {

using Kind = config::UpdateErrorKind;

// Neither value has a successor in its type: an expected revision is passed as unsigned, the
// starting revision as signed 64-bit.
constexpr auto kMaxU64 = std::numeric_limits<std::uint64_t>::max();
constexpr auto kMaxI64 = std::numeric_limits<std::int64_t>::max();

// Differs from the base document only in the cache section, which is enough to change the cache
// view. Different counts tell apart which update was published.
config::Config with_cache_entries(std::uint64_t entries) {
    auto document = base_document();
    document.cache.max_entries = entries;
    return document;
}

TEST_F(AppTest, AnUpdateIsStoredAuditedAppliedAndPublished) {
    start();
    // Held across the update to show that publishing swaps the snapshot and does not alter the old
    // one.
    const auto old_snapshot = app->load();
    auto next = with_cache_entries(10);
    const auto expected_cache_revision = std::to_string(runtime::cache_revision(next));

    // A clone is sent because `next` is edited and submitted again below.
    auto applied = update(0, next.clone());
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(applied->revision, 1u);
    EXPECT_EQ(applied->config.cache.max_entries, 10u);
    EXPECT_EQ(app->load()->revision, 1);
    EXPECT_EQ(app->load()->config->cache.max_entries, 10u);
    EXPECT_EQ(old_snapshot->revision, 0) << "a handle taken before keeps its snapshot";
    // Revision and audit entry appear together: one update leaves revision 1 and exactly one
    // entry.
    EXPECT_EQ(stored_revision_and_audit(), (std::vector<std::string>{"1", "admin config.apply revision=1"}));
    // The cache view changed: purged once before the publication, keyed by the new revision,
    // which the published snapshot carries for its requests' tickets, and configured with the new
    // section.
    EXPECT_EQ(journal->take(), (std::vector<std::string>{"reset-limiter"}));
    EXPECT_EQ(cache->counters().purges.load(), 1u);
    EXPECT_EQ(std::to_string(cache->revision()), expected_cache_revision);
    EXPECT_EQ(std::to_string(app->load()->cache_revision), expected_cache_revision);
    EXPECT_NE(old_snapshot->cache_revision, app->load()->cache_revision);
    EXPECT_EQ(cache->settings().max_entries, 10u);

    // A change outside the cache view purges nothing; the rest is handed over again.
    next.logging.file.per_vhost = true;
    // Expects revision 1, which the first update published. The cache section still says 10, so
    // the cache revision stays equal and the purge count stays at 1, while the limiter is reset
    // again.
    ASSERT_TRUE(update(1, std::move(next)));
    EXPECT_EQ(journal->take(), (std::vector<std::string>{"reset-limiter"}));
    EXPECT_EQ(cache->counters().purges.load(), 1u);
    EXPECT_EQ(std::to_string(app->load()->cache_revision), expected_cache_revision);
    EXPECT_EQ(app->load()->revision, 2);
    EXPECT_TRUE(app->logs->settings()->file.per_vhost) << "the log hub follows every publication";
}

// The document is a function so that each case builds its own. An empty message means that only
// the kind is compared.
struct Refusal {
    const char* name;
    std::uint64_t expected;
    std::function<config::Config()> document;
    config::UpdateErrorKind kind;
    std::string message;
};

TEST_F(AppTest, RefusedUpdatesLeaveEveryStateUntouched) {
    // Locks the HTTP listener to the address it started with, which the last case then tries to
    // move to another port.
    start(base_document(), 0, settings::StartupLocks{.http = kProxy, .https = std::nullopt, .admin = std::nullopt});
    auto invalid = [] {
        auto document = base_document();
        document.vhosts.push_back(generated_vhost("", "a.example"));
        return document;
    };
    auto without_locked_listener = [] {
        auto document = base_document();
        document.listeners.endpoints.front().binding.address.port = 18081;
        return document;
    };
    // The running revision is 0 throughout. The largest unsigned value is refused for having no
    // successor, not as a conflict, although it differs from 0 as well.
    const Refusal cases[] = {
        {"revision overflow", kMaxU64, [] { return with_cache_entries(1); }, Kind::out_of_range, "revision overflow"},
        // Validation comes before the revision check.
        {"invalid and outdated", 5, invalid, Kind::invalid, ""},
        {"outdated", 5, [] { return with_cache_entries(1); }, Kind::conflict,
         "configuration changed; reload before saving"},
        {"start-up lock", 0, without_locked_listener, Kind::invalid, ""},
    };
    // The cases share one running app: each relies on the refusal before it having left revision 0
    // and an empty journal.
    for (const auto& c : cases) {
        const auto before = app->load();
        auto refused = update(c.expected, c.document());
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().kind, c.kind) << c.name << ": " << refused.error().message;
        if (!c.message.empty()) {
            EXPECT_EQ(refused.error().message, c.message) << c.name;
        }
        // Compares the handles, so publishing an equal copy would count as a change too.
        EXPECT_EQ(app->load(), before) << c.name;
        EXPECT_EQ(stored_revision_and_audit(), std::vector<std::string>{"0"}) << c.name;
        EXPECT_TRUE(journal->take().empty()) << c.name;
        EXPECT_EQ(cache->counters().purges.load(), 0u) << c.name;
        EXPECT_EQ(cache->settings(), base_document().cache) << c.name;
        // A permit lost on a refusal would shrink the queue for every later update.
        EXPECT_EQ(app->update_permits->available(), runtime::kUpdatePermits) << c.name;
    }
}

TEST_F(AppTest, StoreFailuresAnswerWithoutApplyingAnything) {
    // Empty `sql` means that the starting revision alone brings the failure about.
    struct Case {
        const char* name;
        std::int64_t revision;
        std::string sql;  // run on the database before the update
        config::UpdateErrorKind kind;
        std::string message;
    };
    // All three pass the checks made in memory and fail at the store. In the second the row says 7
    // while the app still holds 0. In the third the successor of the largest signed value still
    // fits the unsigned type, so the result is a failed save and not `out_of_range`.
    const Case cases[] = {
        {"write aborted by a trigger", 0,
         "CREATE TRIGGER refuse BEFORE UPDATE ON configuration BEGIN SELECT RAISE(ABORT, 'refused'); END", Kind::failed,
         "configuration was not saved"},
        {"revision changed outside", 0, "UPDATE configuration SET revision = 7", Kind::conflict,
         "stored revision differs; external SQLite writes are unsupported"},
        {"no successor revision", kMaxI64, "", Kind::failed, "configuration was not saved"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: the store is closed and the app dropped before the database file is
        // removed, so that the next start creates a new one at the same path.
        if (app) test::run(io, app->store.close());
        app.reset();
        fs::remove(db_path());
        start(base_document(), c.revision);
        // Opened after the start, which creates the database; this second connection makes the
        // outside changes and reads the rows directly.
        Raw raw(db_path());
        if (!c.sql.empty()) {
            ASSERT_EQ(raw.exec(c.sql), "");
        }
        const auto before = app->load();
        // Read after the case's own SQL, so an outside change to revision 7 belongs to the state
        // that must be preserved.
        const auto stored_before = raw.column("SELECT revision || document FROM configuration");

        // Expects the very revision the app started with, so a conflict here can only come from
        // the stored row.
        auto refused = update(static_cast<std::uint64_t>(c.revision), with_cache_entries(3));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, c.kind);
        EXPECT_EQ(refused.error().message, c.message);
        EXPECT_EQ(app->load(), before);
        EXPECT_EQ(raw.column("SELECT revision || document FROM configuration"), stored_before);
        EXPECT_TRUE(raw.column("SELECT id FROM admin_audit").empty());
        EXPECT_TRUE(journal->take().empty()) << "limiter and log hub untouched";
        EXPECT_EQ(cache->counters().purges.load(), 0u);
        EXPECT_EQ(cache->settings(), base_document().cache);
        EXPECT_EQ(app->update_permits->available(), runtime::kUpdatePermits);
    }
}

TEST_F(AppTest, TheQueueHoldsEightUpdatesAndComesFirst) {
    start();
    // Taking all permits at once stands for a full queue without having to keep eight updates
    // waiting.
    auto held = app->update_permits->try_acquire(runtime::kUpdatePermits);
    ASSERT_TRUE(held);
    // With a free queue the second value would be refused as an overflow. Getting `busy` for both
    // shows that the permit is sought before the revision is looked at.
    for (std::uint64_t expected : {std::uint64_t{0}, kMaxU64}) {
        auto refused = update(expected, with_cache_entries(2));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, Kind::busy);
        EXPECT_EQ(refused.error().message, "configuration update queue is full");
    }
    // A certificate reload draws on the same permits as the updates.
    auto reload = test::run(io, app->reload_certificates());
    ASSERT_FALSE(*reload);
    EXPECT_EQ(reload->error().kind, Kind::busy);
    // Revision 0 is still right for the next update, since nothing refused above advanced it.
    held->release();
    EXPECT_TRUE(update(0, with_cache_entries(2)));
}

TEST_F(AppTest, OfTwoUpdatesOnOneRevisionTheFirstStoredWins) {
    start();
    using Result = std::expected<config::Envelope, config::UpdateError>;
    // Optional, so that the loop below can tell a coroutine that has not finished from one that
    // was refused.
    std::vector<std::optional<Result>> results(2);
    // Both are started before the context runs and both expect revision 0; their entry counts are
    // 20 and 21.
    for (std::size_t i = 0; i < 2; ++i) {
        asio::co_spawn(io, app->update_as("admin", 0, with_cache_entries(20 + i)),
                       [&results, i](std::exception_ptr, Result r) { results[i] = std::move(r); });
    }
    ASSERT_TRUE(test::run_until(io, [&] { return results[0] && results[1]; }));
    // Exactly one may win, but the test does not depend on which.
    const int winners = (*results[0] ? 1 : 0) + (*results[1] ? 1 : 0);
    ASSERT_EQ(winners, 1);
    const auto& loser = *results[0] ? *results[1] : *results[0];
    EXPECT_EQ(loser.error().kind, Kind::conflict);
    EXPECT_EQ(loser.error().message, "configuration changed; reload before saving");
    // A single audit entry and revision 1 show that the loser wrote nothing.
    EXPECT_EQ(stored_revision_and_audit(), (std::vector<std::string>{"1", "admin config.apply revision=1"}));
}

TEST_F(AppTest, DockerVhostsAreRoutedButNeverStored) {
    docker->observe({"app.docker.test"});
    start();
    auto applied = update(0, with_cache_entries(5));
    ASSERT_TRUE(applied) << applied.error().message;
    // The observed host appears neither in the returned document nor in the snapshot's own; only
    // the frontend lookup finds it.
    EXPECT_TRUE(applied->config.vhosts.empty());
    const auto snapshot = app->load();
    EXPECT_TRUE(snapshot->config->vhosts.empty());
    EXPECT_NE(snapshot->frontend("app.docker.test", kProxy, false), nullptr);
    Raw raw(db_path());
    // `instr` gives 0 when the text does not occur, so "0" means that no generated vhost id
    // reached the stored document.
    EXPECT_EQ(raw.column("SELECT instr(document, 'docker-0') FROM configuration"), std::vector<std::string>{"0"});

    // A reconcile republishes with the new observations under the same revision, storing nothing.
    docker->observe({"other.docker.test"});
    // The old host must vanish and the new one appear, so the generated routes are replaced as a
    // whole and do not accumulate.
    auto reconciled = test::run(io, app->reconcile_docker());
    ASSERT_TRUE(*reconciled);
    const auto republished = app->load();
    EXPECT_EQ(republished->revision, 1);
    EXPECT_EQ(republished->frontend("app.docker.test", kProxy, false), nullptr);
    EXPECT_NE(republished->frontend("other.docker.test", kProxy, false), nullptr);
    EXPECT_EQ(stored_revision_and_audit(), (std::vector<std::string>{"1", "admin config.apply revision=1"}));
    // ... and a later update based on the unchanged revision goes through.
    EXPECT_TRUE(update(1, with_cache_entries(6)));
}

TEST_F(AppTest, GeneratedVhostsThatBreakTheCompileAreLeftOutAndReported) {
    docker->observe({"clash.docker.test"});
    start();
    auto document = with_cache_entries(5);
    // The administrator's vhost claims the hostname that the observed container also asks for. The
    // update has to succeed by dropping the generated one.
    document.vhosts.push_back(generated_vhost("own", "clash.docker.test"));
    auto applied = update(0, document.clone());
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(app->docker_skipped(),
              (std::vector<docker::Skipped>{{"fake", "overlapping frontend bindings for hostname clash.docker.test"}}));
    // The one vhost is the administrator's; the skipped one is only in the report.
    EXPECT_EQ(app->load()->config->vhosts.size(), 1u);

    // A fault of the administrator's own document is still answered as such.
    auto twice = document.clone();
    // Appending a vector's own last element is allowed even if the storage moves. The copy repeats
    // the id, a fault that leaving out generated vhosts cannot cure.
    twice.vhosts.push_back(twice.vhosts.back());
    auto refused = update(1, std::move(twice));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::invalid);
    EXPECT_TRUE(refused.error().message.starts_with("duplicate vhost id")) << refused.error().message;

    // Observations that fit again clear the report.
    docker->observe({"fine.docker.test"});
    ASSERT_TRUE(*test::run(io, app->reconcile_docker()));
    EXPECT_TRUE(app->docker_skipped().empty());
    EXPECT_NE(app->load()->frontend("fine.docker.test", kProxy, false), nullptr);
}

TEST_F(AppTest, AReloadDuringAnUpdatesCompileIsNotUndone) {
    docker->observe({"before.docker.test"});
    start();
    // Both must be set up before the update starts: the gate holds its compile back, and `entered`
    // becomes ready once that compile has begun.
    auto gate = docker->hold();
    auto entered = docker->entered();
    using Result = std::expected<config::Envelope, config::UpdateError>;
    std::optional<Result> updated;
    asio::co_spawn(io, app->update_as("admin", 0, with_cache_entries(7)),
                   [&](std::exception_ptr, Result r) { updated = std::move(r); });
    // A zero wait only polls, so the context keeps running the work that will make the future
    // ready.
    ASSERT_TRUE(
        test::run_until(io, [&] { return entered.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));

    // The reload publishes what is observed now while the update still compiles the old state.
    docker->observe({"after.docker.test"});
    std::optional<std::expected<std::uint64_t, config::UpdateError>> reloaded;
    asio::co_spawn(io, app->reload_certificates(),
                   [&](std::exception_ptr, std::expected<std::uint64_t, config::UpdateError> r) { reloaded = r; });
    // The reload completes while the gate is still closed, so the hold stops the update's compile
    // but not this one.
    ASSERT_TRUE(test::run_until(io, [&] { return reloaded.has_value(); }));
    ASSERT_TRUE(*reloaded);
    // A reload keeps the revision it found, here 0, so the waiting update's expected revision
    // remains valid.
    EXPECT_EQ(**reloaded, 0u);
    EXPECT_NE(app->load()->frontend("after.docker.test", kProxy, false), nullptr);

    // Only now can the update go on. Its compile saw the old host, so publishing that result would
    // bring "before" back; it has to compile again from the state the reload left.
    gate->set_value();
    ASSERT_TRUE(test::run_until(io, [&] { return updated.has_value(); }));
    ASSERT_TRUE(*updated) << updated->error().message;
    const auto published = app->load();
    EXPECT_EQ(published->revision, 1);
    EXPECT_EQ(published->config->cache.max_entries, 7u);
    EXPECT_NE(published->frontend("after.docker.test", kProxy, false), nullptr) << "the reload's state survives";
    EXPECT_EQ(published->frontend("before.docker.test", kProxy, false), nullptr);
    // One compile more than the two operations need by themselves. A count of 2 would mean that
    // the stale result was used.
    EXPECT_EQ(docker->state->compiles.load(), 3) << "update, reload, and the update again under the lock";
}

TEST(EffectiveAdministration, CertificateHostsJoinTheAllowedHostsOnlyWhenTheIdNamesACertificate) {
    struct Case {
        std::optional<std::string> certificate_id;
        std::vector<std::string> allowed;
        std::vector<std::string> expected;
        bool files;
    };
    // A matching id merges b, c with the certificate's b, a into a sorted list without repeats: a,
    // b, c. With no id or an unknown one the list stays as written, so z still comes before a.
    const Case cases[] = {
        {"panel", {"b.test", "c.test"}, {"a.test", "b.test", "c.test"}, true},
        {std::nullopt, {"z.test", "a.test"}, {"z.test", "a.test"}, false},
        {"missing", {"z.test", "a.test"}, {"z.test", "a.test"}, false},
    };
    for (const auto& c : cases) {
        auto document = base_document();
        tls::Certificate certificate;
        certificate.id = "panel";
        certificate.hosts = {"b.test", "a.test"};
        certificate.cert_file = "panel.pem";
        certificate.key_file = "panel.key";
        document.tls.certificates.push_back(certificate);
        document.administration.certificate_id = c.certificate_id;
        document.administration.allowed_hosts = c.allowed;
        // Set to an address other than the one passed in, so that the check on `listen` can tell
        // them apart.
        document.administration.listen = net::SocketAddress{net::IpAddress::v4(10, 0, 0, 1), 1};
        const auto [administration, files] = runtime::effective_administration(document, kAdmin);
        EXPECT_EQ(administration.allowed_hosts, c.expected) << c.certificate_id.value_or("(none)");
        EXPECT_EQ(administration.listen, kAdmin) << "the address in force replaces the configured one";
        // The file pair is present only when the id matches a certificate; an unknown id is
        // treated like no id and raises no error.
        EXPECT_EQ(files.has_value(), c.files);
        if (files) {
            EXPECT_EQ(*files, (std::pair<std::string, std::string>{"panel.pem", "panel.key"}));
        }
    }
}

}  // namespace
}  // namespace app_test
