/*
 * Gives each test a fresh cache with no directory behind it, and the tickets and entries to feed
 * it. A test asks for a ticket, turns an Object into an entry carrying that ticket's identity,
 * inserts it, and reads it back through the hot or the tiered lookup. The settings are passed
 * again on every insert and tiered lookup, so a test can change a limit between two calls.
 */
#pragma once
// A cache with a blocking pool, and objects built for its tickets.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/blocking_pool.h"
#include "cache/cache.h"
#include "support/async.h"
#include "test_headers.h"

namespace cache_test {

// The fields are independent: changing head alters neither ttl nor vary, and entry_for copies each
// as it stands.
struct Object {
    std::string body = "hello";
    std::uint64_t ttl = 60;
    std::vector<std::string> vary;
    http::Headers head = headers({{"cache-control", "max-age=60"}, {"vary", "accept-encoding"}});
    std::vector<std::string> tags;
    bool requires_revalidation = false;
    bool must_revalidate = false;
    std::uint64_t swr = 0;
    std::uint64_t stale_if_error = 0;
    cache::Duration age{};
};

inline cache::Entry entry_for(const cache::Ticket& t, const Object& o) {
    cache::Entry e;
    e.headers = std::make_shared<const http::Headers>(o.head);
    e.vary = o.vary;
    e.scope = t->scope;
    e.scheme = t->scheme;
    e.authority = t->authority;
    e.domain = t->domain;
    e.path = t->path;
    e.target = t->target;
    e.tags = o.tags;
    e.created_at = t->issued_at;
    e.body = std::make_shared<const std::string>(o.body);
    e.ttl = o.ttl;
    e.stale_while_revalidate = o.swr;
    e.stale_if_error = o.stale_if_error;
    e.requires_revalidation = o.requires_revalidation;
    e.must_revalidate = o.must_revalidate;
    e.age_at_store = o.age;
    e.stored_instant = e.resident_since = e.last_access = std::chrono::steady_clock::now();
    // The vary names and the path are not passed, so they add nothing to the size. The strings
    // read from the entry must be set before this line.
    e.size = cache::accounted_size(o.body.size(), o.head, e.scope, e.scheme, e.authority, e.domain, e.target, e.tags);
    return e;
}

class CacheFixture : public ::testing::Test {
protected:
    static constexpr std::uint64_t kRevision = 7;

    void SetUp() override { cache = cache::Cache::create(kRevision, std::nullopt, settings, pool); }

    cache::Ticket ticket(std::string_view target, http::Headers request = {}, std::string_view scope = "site",
                         std::string_view authority = "example.com") {
        auto t = cache->ticket_scoped(kRevision, scope, "http", authority, target, request);
        EXPECT_TRUE(t);
        return *t;
    }

    bool store(const cache::Ticket& t, const Object& o = {}) {
        return cache->insert_inner(t, entry_for(t, o), settings, true);
    }

    std::optional<cache::Hit> lookup(const cache::Ticket& t) { return *test::run(io, cache->get_tiered(t, settings)); }

    // The loop outlives the pool: a job finishing during teardown posts its completion to a loop
    // that still exists.
    boost::asio::io_context io;
    base::BlockingPool pool{2};
    cache::Settings settings;
    // Declared last, so this reference is dropped before the settings and the pool the cache was
    // created with.
    std::shared_ptr<cache::Cache> cache;
};

// A body that is not buffered gives the same empty string as an empty one.
inline std::string body_of(const cache::Hit& hit) {
    auto b = hit.response.body.buffered();
    return b ? std::string(*b) : std::string();
}

}  // namespace cache_test
