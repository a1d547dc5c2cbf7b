#pragma once
// An application state over a real store in a temporary directory, with recording stand-ins for
// the shared components, for the tests of the update pipeline and the shutdown.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/blocking_pool.h"
#include "config/compile.h"
#include "config/validation_services.h"
#include "db/store.h"
#include "model/config/demo.h"
#include "runtime/app.h"
#include "runtime/cache_revision.h"
#include "support/async.h"

namespace app_test {

namespace fs = std::filesystem;
namespace asio = boost::asio;

inline const net::SocketAddress kProxy{net::IpAddress::v4(127, 0, 0, 1), 18080};
inline const net::SocketAddress kAdmin{net::IpAddress::v4(127, 0, 0, 1), 19090};

// What the components were asked to do, in order ("reset-limiter", ...).
struct Journal {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};

class RecordingLimiter final : public runtime::Limiter {
public:
    explicit RecordingLimiter(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
    void reset() override { journal->add("reset-limiter"); }
    std::shared_ptr<Journal> journal;
};

// A vhost like the demo's, under its own id and host name.
inline vhost::Vhost generated_vhost(const std::string& id, const std::string& host) {
    auto vhost = config::demo_config(net::SocketAddress{net::IpAddress::v4(127, 0, 0, 1), 9000}).vhosts.at(0);
    vhost.id = id;
    vhost.frontend.hosts = {host};
    return vhost;
}

// Docker observations the test sets: each generates one vhost for a host name. A compile can be
// held at its start with `hold()` until `release()`.
class FakeDocker final : public runtime::Docker {
public:
    struct State {
        std::mutex mutex;
        std::vector<std::string> hosts;
        std::shared_ptr<std::promise<void>> gate;  // set: the next compile waits on it
        std::promise<void> entered;                // fulfilled when a held compile started
        std::atomic<int> compiles{0};
    };

    class View final : public runtime::DockerView {
    public:
        View(std::shared_ptr<State> state, std::vector<std::string> hosts)
            : state_(std::move(state)), hosts_(std::move(hosts)) {}
        base::Result<docker::Generation> generate(const config::Config&) const override {
            ++state_->compiles;
            std::shared_ptr<std::promise<void>> gate;
            {
                std::lock_guard lock(state_->mutex);
                gate = std::exchange(state_->gate, nullptr);
            }
            if (gate) {
                state_->entered.set_value();
                gate->get_future().wait();
            }
            docker::Generation generation;
            generation.agents.push_back(docker::AgentVhosts{"fake", {}});
            for (std::size_t i = 0; i < hosts_.size(); ++i) {
                generation.agents.back().vhosts.push_back(generated_vhost("docker-" + std::to_string(i), hosts_[i]));
            }
            return generation;
        }

    private:
        std::shared_ptr<State> state_;
        std::vector<std::string> hosts_;
    };

    asio::awaitable<std::shared_ptr<const runtime::DockerView>> snapshot() const override {
        std::vector<std::string> hosts;
        {
            std::lock_guard lock(state->mutex);
            hosts = state->hosts;
        }
        co_return std::make_shared<View>(state, std::move(hosts));
    }

    void observe(std::vector<std::string> hosts) {
        std::lock_guard lock(state->mutex);
        state->hosts = std::move(hosts);
    }
    // The next compile waits at its start until the returned promise is fulfilled.
    std::shared_ptr<std::promise<void>> hold() {
        auto gate = std::make_shared<std::promise<void>>();
        std::lock_guard lock(state->mutex);
        state->entered = {};
        state->gate = gate;
        return gate;
    }
    std::future<void> entered() { return state->entered.get_future(); }

    std::shared_ptr<State> state = std::make_shared<State>();
};

inline config::Config base_document() {
    auto document = config::Config::default_document();
    document.listeners = settings::Listeners::from_startup(kProxy, std::nullopt);
    return document;
}

// Direct access to the database file, outside the store.
class Raw {
public:
    explicit Raw(const fs::path& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Raw() { sqlite3_close(db_); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    std::string exec(const std::string& sql) {
        char* message = nullptr;
        std::string out;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) out = message ? message : "?";
        sqlite3_free(message);
        return out;
    }
    // The first column of every row, as text.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(stmt, 0);
            out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        sqlite3_finalize(stmt);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

// Store::open's result has no empty state, so it is handed out through `out`.
inline asio::awaitable<void> open_store(base::BlockingPool& pool, fs::path path, std::string seed,
                                        std::optional<base::Result<db::Store>>& out) {
    out.emplace(co_await db::Store::open(pool, std::move(path), std::move(seed), base::files::DatabaseFile::created));
}

class AppTest : public ::testing::Test {
protected:
    AppTest()
        : dir_(fs::temp_directory_path() / ("zg-app-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~AppTest() override {
        if (app) test::run(io, app->store.close());
        app.reset();
        pool.join();
        fs::remove_all(dir_);
    }

    fs::path db_path() const { return dir_ / "config.sqlite3"; }

    // Opens the store seeded with `document`, compiles it at `revision` and builds the state.
    void start(config::Config document = base_document(), std::int64_t revision = 0,
               settings::StartupLocks locks = {}) {
        const std::uint64_t cache_revision = runtime::cache_revision(document);
        cache::Settings cache_settings = document.cache;
        std::optional<base::Result<db::Store>> store;
        test::run(io, open_store(pool, db_path(), document.serialize(), store));
        ASSERT_TRUE(store && *store) << (*store).error().joined();
        if (revision != 0) {
            Raw raw(db_path());
            ASSERT_EQ(raw.exec("UPDATE configuration SET revision = " + std::to_string(revision)), "");
        }
        config::ValidationPolicy policy;
        policy.proxy_listen = kProxy;
        policy.admin_listen = kAdmin;
        policy.certificate_dir = certificate_dir;
        auto compiled = config::compile_with_active(std::move(document), revision, policy, {kProxy, std::nullopt},
                                                    nullptr, {}, services->services());
        ASSERT_TRUE(compiled) << compiled.error().joined();
        runtime::Components components = runtime::Components::stand_ins();
        // The cache keys objects by the start-up document's revision and writes its cold tier
        // below the test's directory.
        cache = cache::Cache::create(cache_revision, dir_, std::move(cache_settings), pool);
        components.cache = cache;
        components.limiter = std::make_shared<RecordingLimiter>(journal);
        components.docker = docker;
        if (acme) components.acme = acme;
        runtime::AppInit init{.store = std::move(**store),
                              .snapshot = std::move(*compiled),
                              .validation = policy,
                              .startup_addresses = {kProxy, std::nullopt},
                              .startup_locks = locks,
                              .geoip = nullptr,
                              .components = std::move(components),
                              .compile_owner = services,
                              .compile = services->services()};
        app = runtime::App::create(std::move(init), pool);
    }

    std::expected<config::Envelope, config::UpdateError> update(std::uint64_t expected, config::Config document,
                                                                std::string actor = "admin") {
        auto result = test::run(io, app->update_as(std::move(actor), expected, std::move(document)));
        EXPECT_TRUE(result.has_value()) << "update did not complete";
        return std::move(*result);
    }

    std::vector<std::string> stored_revision_and_audit() {
        Raw raw(db_path());
        auto out = raw.column("SELECT revision FROM configuration");
        for (auto& row : raw.column("SELECT actor || ' ' || action || ' ' || detail FROM admin_audit ORDER BY id")) {
            out.push_back(row);
        }
        return out;
    }

    const fs::path dir_;
    // Set before start(): the certificate directory the state works with.
    std::optional<fs::path> certificate_dir;
    asio::io_context io;
    base::BlockingPool pool{2};
    std::shared_ptr<const config::ValidationOnlyServices> services = std::make_shared<config::ValidationOnlyServices>();
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<cache::Cache> cache;
    std::shared_ptr<FakeDocker> docker = std::make_shared<FakeDocker>();
    // Set before start(): the ACME manager the state uses (default: one running the real adapter).
    std::shared_ptr<acme::Manager> acme;
    std::shared_ptr<runtime::App> app;
};

}  // namespace app_test
