/*
 * Checks the text and the digest that identify a pool. The text is a JSON array holding the member
 * list and the balance settings, both in their compact form. The digest test then alters one thing
 * at a time and demands a digest not met before, so a field that stops influencing the fingerprint
 * is caught.
 */
#include "model/vhost/pool_fingerprint.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/write.h"

namespace {

using vhost::PoolMember;

// Members share one URL and differ by id alone, so swapping two of them is a real change.
PoolMember member(std::string id) {
    PoolMember m;
    m.id = std::move(id);
    m.url = "http://10.0.0.1:8080";
    return m;
}

TEST(PoolFingerprint, Text) {
    const balance::Settings settings;
    const std::vector<PoolMember> members = {member("a"), member("b")};
    EXPECT_EQ(vhost::pool_fingerprint_text(members, settings), "[[" + json::to_compact(members[0]) + "," +
                                                                   json::to_compact(members[1]) + "]," +
                                                                   json::to_compact(settings) + "]");
    // Without members the list is still written as [], which keeps the settings in second place.
    EXPECT_EQ(vhost::pool_fingerprint_text({}, settings), "[[]," + json::to_compact(settings) + "]");
    // The first 30 characters end inside the URL, after "10.0", and pin that id is written before
    // url.
    EXPECT_EQ(vhost::pool_fingerprint_text(std::vector<PoolMember>{member("a")}, settings).substr(0, 30),
              R"([[{"id":"a","url":"http://10.0)");
}

// Any change to any member field, to the member order or to the settings gives another digest.
TEST(PoolFingerprint, Digest) {
    const balance::Settings settings;
    const std::vector<PoolMember> base = {member("a"), member("b")};
    const auto digest = vhost::pool_fingerprint(base, settings);
    ASSERT_TRUE(digest);
    // Equal input must give an equal digest; otherwise the inequality checks below would prove
    // nothing.
    EXPECT_EQ(vhost::pool_fingerprint(base, settings), digest);

    using Change = void (*)(PoolMember&);
    // Each change must set a value different from what member() produces, or its digest would
    // equal the base and the row would fail. A new member field needs an entry here to be covered.
    const std::vector<Change> changes = {
        [](PoolMember& m) { m.id = "z"; },
        [](PoolMember& m) { m.url = "http://10.0.0.2"; },
        [](PoolMember& m) { m.weight = 2; },
        [](PoolMember& m) { m.enabled = false; },
        [](PoolMember& m) { m.pool_eligible = false; },
        [](PoolMember& m) { m.backup = true; },
        [](PoolMember& m) { m.drain = true; },
        [](PoolMember& m) { m.allow_private = true; },
        [](PoolMember& m) { m.accept_local_listener_risk = true; },
        [](PoolMember& m) { m.preserve_host = false; },
        [](PoolMember& m) { m.protocol = vhost::UpstreamProtocol::automatic; },
        [](PoolMember& m) { m.address_allowlist = {"10.0.0.0/8"}; },
        [](PoolMember& m) { m.tls_ca_pem = ""; },
        [](PoolMember& m) { m.tls_server_name = "x"; },
        [](PoolMember& m) { m.tls_verify = false; },
        [](PoolMember& m) { m.max_concurrent_requests = 1; },
        [](PoolMember& m) { m.queue_timeout_ms = 1; },
    };
    // Seeded with the base digest. A failed insert means a repeat, so each digest must differ from
    // the base and from all those before it.
    std::set<vhost::Fingerprint> seen = {*digest};
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // Starts from a fresh copy each time, so changes do not add up. Altering the second member
        // also shows that members after the first count.
        std::vector<PoolMember> changed = base;
        changes[i](changed[1]);
        auto other = vhost::pool_fingerprint(changed, settings);
        ASSERT_TRUE(other);
        EXPECT_TRUE(seen.insert(*other).second) << i;
    }
    // Same members in reverse order, so the digest has to depend on position and not just on
    // content.
    const std::vector<PoolMember> swapped = {base[1], base[0]};
    EXPECT_TRUE(seen.insert(*vhost::pool_fingerprint(swapped, settings)).second);
    balance::Settings other_settings;
    other_settings.slow_start_seconds = 11;
    EXPECT_TRUE(seen.insert(*vhost::pool_fingerprint(base, other_settings)).second);
}

}  // namespace
