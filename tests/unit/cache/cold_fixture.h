/*
 * Builds a cache with its disk tier enabled in a directory of its own and lets a test drive it
 * step by step. Objects enter the memory tier through a ticket, a flush writes them to disk, and a
 * second cache loaded over the same directory shows what survived. Coroutines on the io context
 * advance while something runs it, with a two-thread pool beside it. The worker does not run until
 * start() is called; without it a test calls the writer or the flush directly.
 */
#pragma once
// A cache with a cold tier below a temporary data directory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/cancellation.h"
#include "cache_fixture.h"

namespace cache_test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void spit(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

class ColdFixture : public ::testing::Test {
public:
    static constexpr std::uint64_t kRevision = 7;

    // Process id and test name keep parallel runs apart, and what an earlier run left is cleared
    // first.
    ColdFixture()
        : dir(fs::temp_directory_path() / ("zg-cold-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        settings.cold_enabled = true;
        cache = cache::Cache::create(kRevision, dir, settings, pool);
    }
    ~ColdFixture() override {
        // Cancelling first lets the tasks end, the io context then runs them out, and the pool is
        // joined before the directory goes, so that its threads no longer write there. The error
        // code keeps a failed removal from throwing out of the destructor.
        token.cancel();
        cache.reset();
        test::run_to_idle(io);
        pool.join();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    fs::path root() const { return dir / "cache/cold"; }

    // Starts the cold tier's worker and tasks (the loader runs too).
    void start() { test::run(io, start_cache(cache)); }
    boost::asio::awaitable<bool> start_cache(std::shared_ptr<cache::Cache> c) {
        co_await c->start(kRevision, dir, settings, token, pool);
        co_return true;
    }

    cache::Ticket ticket(std::string_view target, std::string_view scope = "site") {
        auto t = cache->ticket_scoped(cache->revision(), scope, "http", "example.com", target, {});
        EXPECT_TRUE(t);
        return *t;
    }

    bool store(std::string_view target, Object o = {}) {
        // The passed Vary names and headers are overridden; the rest of the object is kept.
        o.vary.clear();
        o.head = headers({{"cache-control", "max-age=60"}, {"content-type", "text/plain"}});
        auto t = ticket(target);
        return cache->insert_inner(t, entry_for(t, o), settings, true);
    }

    cache::Key key_of(std::string_view target, std::string_view scope = "site") {
        return cache::base_key(cache->revision(), scope, "http", "example.com", target);
    }

    // Every hot object written through the writer, least recently used first.
    cache::Cache::Flushed flush() {
        return *test::run(io, cache->flush_hot_to_cold_inner(true, std::chrono::steady_clock::time_point::max()));
    }

    // A second cache over the same directory, loaded like at start-up.
    std::shared_ptr<cache::Cache> reload(std::uint64_t revision = kRevision) {
        // Uses the current settings, so a test can change the budgets between writing and loading.
        auto next = cache::Cache::create(revision, dir, settings, pool);
        next->load_cold_startup();
        return next;
    }

    std::optional<cache::Hit> lookup(const std::shared_ptr<cache::Cache>& c, std::string_view target) {
        auto t = c->ticket_scoped(c->revision(), "site", "http", "example.com", target, {});
        if (!t) return std::nullopt;
        return *test::run(io, c->get_tiered(*t, settings));
    }

    // The files below the cold root, as names relative to it, sorted.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        std::error_code ec;
        // A missing root ends the loop through ec and gives an empty list, and directories are
        // left out, so emptied shards count as no files.
        for (fs::recursive_directory_iterator it(root(), ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_directory()) out.push_back(fs::relative(it->path(), root()).native());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    const fs::path dir;
    base::BlockingPool pool{2};
    boost::asio::io_context io;
    base::CancellationToken token;
    cache::Settings settings;
    std::shared_ptr<cache::Cache> cache;
};

}  // namespace cache_test
