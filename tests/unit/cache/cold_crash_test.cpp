// A writer killed at random moments: every object it reported reads back whole, and nothing
// that was not written whole is ever served.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <functional>
#include <random>
#include <thread>
#include <set>

#include "cold_crash_objects.h"
#include "cold_fixture.h"

namespace cache_test {
namespace {

class ColdCrash : public ColdFixture {};

// Runs the writer until it has reported `reports` objects plus a random extra moment, kills it
// with SIGKILL and answers the targets it reported.
std::vector<std::string> run_and_kill(const fs::path& dir, int round, std::mt19937& random) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execl(ZG_COLD_CRASH_WRITER, ZG_COLD_CRASH_WRITER, dir.c_str(), std::to_string(round).c_str(), nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    std::vector<std::string> reported;
    std::string pending;
    // Reads what the writer printed; false at its end.
    const auto read_lines = [&] {
        char buf[4096];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
            reported.push_back(pending.substr(0, nl));
        }
        return true;
    };
    const int wanted = std::uniform_int_distribution<int>(1, 25)(random);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (static_cast<int>(reported.size()) < wanted && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        if (!read_lines()) break;
    }
    // A random moment inside the next writes.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    ::kill(pid, SIGKILL);
    // What it printed before the kill counts too.
    while (read_lines()) {
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own";
    return reported;
}

TEST_F(ColdCrash, AKilledWriterLosesNoReportedObjectAndServesNoTornBody) {
    std::mt19937 random(20261216);
    std::set<std::string> reported;
    std::vector<std::size_t> per_round;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto printed = run_and_kill(dir, round, random);
        per_round.push_back(printed.size());
        reported.insert(printed.begin(), printed.end());
        auto loaded = cache::Cache::create(cold_crash::kRevision, dir, settings, pool);
        loaded->load_cold_startup();
        EXPECT_EQ(loaded->counters().cold_errors.load(), 0u);
        for (int r = 0; r <= round; ++r) {
            // The reported objects and the few the writer may have had under way after them.
            for (int i = 0; i < static_cast<int>(per_round[r]) + 3; ++i) {
                const std::string target = cold_crash::target(r, i);
                auto t = loaded->ticket_scoped(cold_crash::kRevision, "site", "http", "example.com", target, {});
                ASSERT_TRUE(t);
                auto hit = *test::run(io, loaded->get_tiered(*t, settings));
                if (reported.contains(target)) {
                    EXPECT_TRUE(hit) << target << " was reported indexed";
                }
                if (hit) {
                    EXPECT_EQ(body_of(*hit), cold_crash::body(target)) << target;
                }
            }
        }
        // Lookups promoted what they found: the next round starts from what the files hold.
    }
    EXPECT_FALSE(reported.empty());
}

TEST_F(ColdCrash, HandMadeTornPairsAreRefusedOrCaught) {
    struct Case {
        const char* name;
        std::function<void(const cache::ColdPaths&)> tear;
        bool indexed;
    };
    const Case cases[] = {
        {"short body", [](const cache::ColdPaths& p) { spit(p.body, slurp(p.body).substr(1)); }, false},
        {"body replaced after its metadata",
         [](const cache::ColdPaths& p) {
             std::string b = slurp(p.body);
             b[0] = b[0] == 'x' ? 'y' : 'x';
             spit(p.body, b);
         },
         true},
        {"metadata without body", [](const cache::ColdPaths& p) { fs::remove(p.body); }, false},
        {"body renamed, metadata still temporary", [](const cache::ColdPaths& p) { fs::rename(p.json, p.json_tmp); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "cache");
        cache = cache::Cache::create(cold_crash::kRevision, dir, settings, pool);
        auto t = cache->ticket_scoped(cold_crash::kRevision, "site", "http", "example.com", "/t", {});
        ASSERT_TRUE(t);
        cache::ColdDraft d{
            (*t)->base_key, cold_crash::entry(*t, cold_crash::body("/t")), root(), cold_crash::kRevision, 0, 0, 0};
        test::run(io, cache->persist_cold_inner(std::move(d)));
        c.tear(cache::cold_paths(root(), (*t)->base_key));
        auto loaded = cache::Cache::create(cold_crash::kRevision, dir, settings, pool);
        loaded->load_cold_startup();
        EXPECT_EQ(loaded->cold_entries(), c.indexed ? 1u : 0u);
        auto again = loaded->ticket_scoped(cold_crash::kRevision, "site", "http", "example.com", "/t", {});
        EXPECT_FALSE(*test::run(io, loaded->get_tiered(*again, settings))) << "never a torn answer";
    }
}

}  // namespace
}  // namespace cache_test
