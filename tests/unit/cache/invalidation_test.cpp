/*
 * Checks the ways to drop cached objects: PURGE requests that remove matches at once, BAN rules
 * that hide older objects until a lookup or sweep removes them, purges of a scope or the whole
 * cache, and the invalidation of a single target. The tests store objects through fixture tickets,
 * call the cache and compare the reported counts with hot_entries and the counters. Order matters:
 * a ticket issued before a matching purge or ban can no longer store, so objects are put back with
 * new tickets. Tests that need an object older than a ban sleep briefly between the two.
 */
#include <gtest/gtest.h>

#include <thread>

#include "cache_fixture.h"
#include "json/read.h"
#include "json/write.h"

namespace {

using cache::InvalidationOperation;
using cache::InvalidationRequest;
using cache::InvalidationSelector;
using cache_test::CacheFixture;
using cache_test::headers;
using cache_test::Object;

// Leaves vhost, host, ttl_seconds and confirm_wide at their defaults; tests that need them set
// them on the returned request.
InvalidationRequest request(InvalidationSelector selector, std::string value,
                            InvalidationOperation op = InvalidationOperation::purge) {
    InvalidationRequest r;
    r.operation = op;
    r.selector = selector;
    r.value = std::move(value);
    return r;
}

using Invalidation = CacheFixture;

TEST_F(Invalidation, MessagesInOrder) {
    using S = InvalidationSelector;
    struct Case {
        InvalidationRequest r;
        const char* message;
    };
    // Takes the request by value, edits that copy and returns it, so a changed request can be
    // written inside the table.
    auto with = [](InvalidationRequest r, auto f) {
        f(r);
        return r;
    };
    // The second value has 8193 bytes, but only 8192 without its leading space, so the length is
    // checked before trimming. The regex cases with a bad pattern set confirm_wide, which leaves
    // the pattern as the only ground for refusal; the nested repeats would expand to 100 * 100 *
    // 100 = 1,000,000 copies. The ttl values 0 and 604801 lie just outside the range.
    Case cases[] = {
        {request(S::exact, ""), "invalidation value is required"},
        {request(S::exact, " /" + std::string(8191, 'a')), "invalidation value is too long"},
        {with(request(S::exact, "/"), [](auto& r) { r.vhost = ""; }), "invalid vhost selector"},
        {with(request(S::exact, "/"), [](auto& r) { r.host = std::string(254, 'h'); }), "invalid host selector"},
        {request(S::exact, "http://[::1"), "invalid purge URL"},
        {request(S::exact, "https://user@h/"), "purge URL must not contain credentials"},
        {request(S::exact, "https://:pw@h/"), "purge URL must not contain credentials"},
        {request(S::exact, "https://h/#"), "purge URL must not contain a fragment"},
        {request(S::exact, "HTTPS://h/a"), "exact/prefix invalidation must use an absolute URL or /path target"},
        {request(S::prefix, "   "), "exact/prefix invalidation must use an absolute URL or /path target"},
        {request(S::tag, std::string(129, 't')), "cache tag is too long"},
        {request(S::tag, "a b"), "invalid cache tag"},
        {request(S::tag, "a#b"), "invalid cache tag"},
        {request(S::regex, std::string(513, 'a')), "regex is too long"},
        {with(request(S::regex, "(a"), [](auto& r) { r.confirm_wide = true; }), "invalid or too expensive regex"},
        {with(request(S::regex, "((a{1,100}){1,100}){1,100}"), [](auto& r) { r.confirm_wide = true; }),
         "invalid or too expensive regex"},
        {request(S::cache_key, "   "), "cache_key must be 64 hexadecimal characters"},
        {request(S::prefix, "/"), "wide invalidation requires confirm_wide=true"},
        {request(S::prefix, "https://h"), "wide invalidation requires confirm_wide=true"},
        {request(S::regex, "a"), "wide invalidation requires confirm_wide=true"},
        {with(request(S::exact, "/", InvalidationOperation::ban), [](auto& r) { r.ttl_seconds = 0; }),
         "BAN ttl_seconds must be 1..604800"},
        {with(request(S::exact, "/", InvalidationOperation::ban), [](auto& r) { r.ttl_seconds = 604'801; }),
         "BAN ttl_seconds must be 1..604800"},
    };
    for (const auto& c : cases) {
        auto result = cache->invalidate(c.r);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error().message(), c.message);
    }
    // A refused request must leave no trace: no purge counted and no rule added.
    EXPECT_EQ(cache->counters().purges.load(), 0u);
    EXPECT_EQ(cache->bans().size(), 0u);
    // Accepted edges: 8192 bytes, an empty tag, a PURGE with ttl 0, an empty pattern made wide.
    EXPECT_TRUE(cache->invalidate(request(S::exact, "/" + std::string(8191, 'a'))));
    EXPECT_TRUE(cache->invalidate(request(S::tag, "  ")));
    EXPECT_TRUE(cache->invalidate(with(request(S::exact, "/"), [](auto& r) { r.ttl_seconds = 0; })));
    EXPECT_TRUE(cache->invalidate(with(request(S::regex, " "), [](auto& r) { r.confirm_wide = true; })));
}

TEST_F(Invalidation, AbsoluteUrlsCompileToHostAndTarget) {
    auto r = request(InvalidationSelector::exact, "https://EXAMPLE.com:443/a/b?x=1");
    // The host in an absolute URL wins over this field.
    r.host = "ignored";
    auto result = cache->invalidate(r);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->value, "/a/b?x=1");
    // The host is lowercased and 443 is dropped as the default port of https; 8080 below is not
    // the default for http and stays.
    EXPECT_EQ(result->host, "example.com");
    auto plain = cache->invalidate(request(InvalidationSelector::exact, "http://example.com:8080/a?"));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->host, "example.com:8080");
    EXPECT_EQ(plain->value, "/a?");
}

TEST_F(Invalidation, PurgeRemovesEveryVariantOfMatchedKeys) {
    Object o;
    o.vary = {"accept-encoding"};
    const auto gz = ticket("/v", headers({{"accept-encoding", "gzip"}}));
    ASSERT_TRUE(store(gz, o));
    ASSERT_TRUE(store(ticket("/v", headers({{"accept-encoding", "br"}})), o));
    ASSERT_TRUE(store(ticket("/other")));
    // The key of the gzip variant alone. Purging by it still removes the br variant, because the
    // match covers the whole base key: of three stored objects two go and "/other" stays.
    const cache::Key storage = cache::variant_key(gz->base_key, o.vary, gz->request_headers);
    auto result = cache->invalidate(request(InvalidationSelector::cache_key, cache::key_hex(storage)));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->affected_entries, 2u);
    EXPECT_EQ(result->status, "completed");
    // Only a BAN creates a rule, so a PURGE has no id to report.
    EXPECT_FALSE(result->ban_id);
    EXPECT_EQ(cache->hot_entries(), 1u);
    EXPECT_EQ(cache->counters().purges.load(), 1u);
    EXPECT_EQ(cache->counters().purge_entries.load(), 2u);
    // Tickets issued before the purge store nothing.
    EXPECT_FALSE(store(gz, o));
}

TEST_F(Invalidation, HostsScopesTagsAndPrefixes) {
    Object tagged;
    tagged.tags = {"news"};
    ASSERT_TRUE(store(ticket("/a", {}, "Site", "example.com:8080"), tagged));
    ASSERT_TRUE(store(ticket("/ab", {}, "site", "example.com")));
    ASSERT_TRUE(store(ticket("/b", {}, "site", "other.org")));
    auto host = request(InvalidationSelector::prefix, "/a");
    // The host is compared without case and, as it names no port, matches both example.com:8080
    // and example.com. "/a" and "/ab" go; "/b" fails on host and on prefix.
    host.host = "EXAMPLE.COM";
    EXPECT_EQ(cache->invalidate(host)->affected_entries, 2u);  // any port, through the domain
    // Puts back what the prefix purge removed, with a new ticket, so that the tag has something to
    // match.
    ASSERT_TRUE(store(ticket("/a", {}, "Site", "example.com:8080"), tagged));
    auto scoped = request(InvalidationSelector::tag, "news");
    scoped.vhost = "site";
    EXPECT_EQ(cache->invalidate(scoped)->affected_entries, 0u);  // vhost is case-sensitive
    scoped.vhost = "Site";
    EXPECT_EQ(cache->invalidate(scoped)->affected_entries, 1u);
    auto everything = request(InvalidationSelector::prefix, "/");
    everything.confirm_wide = true;
    // Only "/b" is left by now: the prefix purge took "/a" and "/ab", and the tag purge took the
    // second "/a".
    EXPECT_EQ(cache->invalidate(everything)->affected_entries, 1u);
    EXPECT_EQ(cache->hot_entries(), 0u);
}

TEST_F(Invalidation, RegexMatchesTheWholeUrl) {
    ASSERT_TRUE(store(ticket("/img/1.png")));
    ASSERT_TRUE(store(ticket("/index.html")));
    // Anchored at the scheme, so it can match only if the pattern is run against the full URL and
    // not just the path.
    auto r = request(InvalidationSelector::regex, "^http://example\\.com/img/");
    r.confirm_wide = true;
    EXPECT_EQ(cache->invalidate(r)->affected_entries, 1u);
    EXPECT_EQ(cache->hot_entries(), 1u);
}

// Every spelling the router takes for one path is one target for path selectors.
TEST_F(Invalidation, PathSelectorsReachEverySpelling) {
    const std::vector<std::string> spellings = {"/px/doc.txt",  "/px/%64oc.txt", "//px/doc.txt",
                                                "/px//doc.txt", "/px/doc.txt?",  "/px/doc%2Etxt"};
    const std::vector<std::string> others = {"/px/doc.txt?a=1", "/px/doc.txt2", "/px/doc.txt/x", "/qx/doc.txt"};
    // Brings the cache back to ten objects after each purge. New tickets are needed because the
    // purge shut out the old ones, and objects still present are replaced, not doubled.
    // ASSERT_TRUE leaves only this lambda, so a failed store is reported but the test goes on.
    const auto fill = [&] {
        for (const auto& t : spellings) ASSERT_TRUE(store(ticket(t))) << t;
        for (const auto& t : others) ASSERT_TRUE(store(ticket(t))) << t;
    };
    fill();
    // The selector values are themselves spelled differently, so both the request and the stored
    // target have to be brought to one form.
    for (const auto& value :
         {std::string("/px/doc.txt"), std::string("//px/%64oc.txt?"), std::string("http://example.com//px/doc.txt")}) {
        auto result = cache->invalidate(request(InvalidationSelector::exact, value));
        ASSERT_TRUE(result) << value;
        EXPECT_EQ(result->affected_entries, spellings.size()) << value;
        EXPECT_EQ(cache->hot_entries(), others.size()) << value;
        fill();
    }
    struct Prefix {
        const char* value;
        std::size_t removed;
    };
    // "/px/doc.txt?" stays within the path; "/px/doc.txt" also takes "/px/doc.txt2" and
    // "/px/doc.txt/x".
    const Prefix prefixes[] = {{"/px/", 9},          {"//px/", 9},       {"/p%78/d", 9}, {"/px/doc.txt?", 7},
                               {"/px/doc.txt?a", 1}, {"/px/doc.txt", 9}, {"/qx", 1}};
    // Nine is the six spellings plus the three other targets under "/px/"; only "/qx/doc.txt"
    // stays. "/p%78/d" decodes to "/px/d" and takes the same nine. "/px/doc.txt?" takes the six
    // and "?a=1", which makes 7, and adding "a" leaves just that one.
    for (const auto& p : prefixes) {
        auto result = cache->invalidate(request(InvalidationSelector::prefix, p.value));
        ASSERT_TRUE(result) << p.value;
        EXPECT_EQ(result->affected_entries, p.removed) << p.value;
        fill();
    }
    // A value the router refuses is compared as written.
    EXPECT_EQ(cache->invalidate(request(InvalidationSelector::prefix, "/px/%6"))->affected_entries, 1u);
    fill();
    // The pattern is tried on the normal form of the target: "%64" is already decoded and an empty
    // "?" is gone, so "$" matches right after "txt" for all six spellings. "?a=1" is kept, so that
    // object survives.
    auto regex = request(InvalidationSelector::regex, "/px/doc\\.txt$");
    regex.confirm_wide = true;
    EXPECT_EQ(cache->invalidate(regex)->affected_entries, spellings.size());
    fill();
    // A prefix that routes to "/" is wide.
    auto root = request(InvalidationSelector::prefix, "//");
    EXPECT_EQ(cache->invalidate(root).error().message(), "wide invalidation requires confirm_wide=true");
    root.confirm_wide = true;
    EXPECT_EQ(cache->invalidate(root)->affected_entries, spellings.size() + others.size());
    // The "?" ends the path, so this prefix covers only "/" with its queries and needs no
    // confirmation.
    EXPECT_TRUE(cache->invalidate(request(InvalidationSelector::prefix, "/?")));
}

TEST_F(Invalidation, BansHideEverySpelling) {
    ASSERT_TRUE(store(ticket("/px/%64oc.txt")));
    ASSERT_TRUE(store(ticket("//px/doc.txt")));
    ASSERT_TRUE(store(ticket("/px/doc.txt?a=1")));
    // Makes the objects at least a millisecond older than the rule; with equal times it would be
    // unclear whether the ban covers them.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(cache->invalidate(request(InvalidationSelector::exact, "/px/doc.txt", InvalidationOperation::ban)));
    EXPECT_FALSE(cache->get_hot(ticket("/px/%64oc.txt"), true));
    EXPECT_TRUE(cache->get_hot(ticket("/px/doc.txt?a=1"), true));
    // The lookup above already removed the "%64" spelling it found banned, so the sweep finds only
    // "//px/doc.txt". The object with the query is not covered and remains.
    EXPECT_EQ(cache->gc_banned(256), 1u);
    EXPECT_EQ(cache->hot_entries(), 1u);
}

TEST_F(Invalidation, BansHideObjectsCreatedBeforeThem) {
    const auto before = ticket("/banned");
    ASSERT_TRUE(store(before));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto ban = cache->invalidate(request(InvalidationSelector::prefix, "/banned", InvalidationOperation::ban));
    ASSERT_TRUE(ban);
    EXPECT_EQ(ban->status, "active");
    EXPECT_EQ(ban->ban_id, 1u);
    // Adding a rule removes nothing by itself; matching objects go later, when a lookup or sweep
    // meets them.
    EXPECT_EQ(ban->affected_entries, 0u);
    EXPECT_FALSE(cache->get_hot(ticket("/banned"), true));
    EXPECT_EQ(cache->counters().ban_matches.load(), 1u);
    // The refused lookup also dropped the object and counted one ban match.
    EXPECT_EQ(cache->hot_entries(), 0u);
    // An object created after the rule is not hidden by it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto after = ticket("/banned");
    ASSERT_TRUE(store(after));
    EXPECT_TRUE(cache->get_hot(ticket("/banned"), true));
    // Insertion applies the rule to objects created before it.
    EXPECT_FALSE(store(before));
    const auto views = cache->bans();
    ASSERT_EQ(views.size(), 1u);
    // The request set no ttl_seconds, so this is the default lifetime: 3,600,000 ms, one hour.
    EXPECT_EQ(views[0].expires_at_ms - views[0].created_at_ms, 3'600'000u);
}

TEST_F(Invalidation, BanRuleIdsLimitsAndRemoval) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cache->invalidate(request(InvalidationSelector::tag, "t", InvalidationOperation::ban))->ban_id,
                  static_cast<std::uint64_t>(i + 1));
    }
    EXPECT_TRUE(cache->remove_ban(2));
    // An id is gone once removed, so a second removal reports false and leaves the counter at one.
    EXPECT_FALSE(cache->remove_ban(2));
    EXPECT_EQ(cache->counters().bans_removed.load(), 1u);
    // Two of the three rules are left, so counting from 2 adds just enough to reach the limit
    // exactly.
    for (std::size_t i = 2; i < cache::Cache::kMaxBanRules; ++i) {
        ASSERT_TRUE(cache->invalidate(request(InvalidationSelector::tag, "t", InvalidationOperation::ban)));
    }
    auto refused = cache->invalidate(request(InvalidationSelector::tag, "t", InvalidationOperation::ban));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "active BAN rule limit reached");
    // Frees one place, so the next BAN is accepted again; ids of removed rules are not reused.
    EXPECT_TRUE(cache->remove_ban(1));
    // The refused BAN used no id: 1024 rules were made (ids up to 1025, id 2 removed).
    EXPECT_EQ(cache->invalidate(request(InvalidationSelector::tag, "t", InvalidationOperation::ban))->ban_id,
              cache::Cache::kMaxBanRules + 2);
}

TEST_F(Invalidation, RemovingABanUncoversWhatItHid) {
    ASSERT_TRUE(store(ticket("/x")));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto ban = cache->invalidate(request(InvalidationSelector::exact, "/x", InvalidationOperation::ban));
    ASSERT_TRUE(ban);
    // No lookup or sweep may come before this. Either would delete the hidden object, and then
    // removing the rule could not bring it back.
    EXPECT_TRUE(cache->remove_ban(*ban->ban_id));
    EXPECT_TRUE(cache->get_hot(ticket("/x"), true));
}

TEST_F(Invalidation, SweepRemovesBannedObjects) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(store(ticket("/s" + std::to_string(i))));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(cache->invalidate(request(InvalidationSelector::prefix, "/s", InvalidationOperation::ban)));
    // The argument limits one sweep: 0 removes nothing, 3 removes three of the five, and the last
    // call takes the other two.
    EXPECT_EQ(cache->gc_banned(0), 0u);
    EXPECT_EQ(cache->gc_banned(3), 3u);
    EXPECT_EQ(cache->gc_banned(256), 2u);
    // Objects removed by a sweep count as ban matches, just like those met by a lookup.
    EXPECT_EQ(cache->counters().ban_matches.load(), 5u);
}

TEST_F(Invalidation, WholeAndScopePurges) {
    ASSERT_TRUE(store(ticket("/a", {}, "one")));
    ASSERT_TRUE(store(ticket("/b", {}, "two")));
    cache->record("one", "example.com", cache::Reason::cache_hit);
    EXPECT_EQ(cache->purge_scope("one"), 1u);
    // Without a revision the purge empties the cache but leaves the dashboard rows in place.
    EXPECT_EQ(cache->purge(std::nullopt), 1u);
    EXPECT_EQ(cache->dashboard(std::nullopt, 0, 1).domains.size(), 2u);  // kept
    // Nothing is left to remove, hence 0, but a new revision is still adopted and clears the
    // dashboard. The call also counts as the third purge.
    EXPECT_EQ(cache->purge(kRevision + 1), 0u);
    EXPECT_EQ(cache->revision(), kRevision + 1);
    EXPECT_TRUE(cache->dashboard(std::nullopt, 0, 1).domains.empty());
    EXPECT_EQ(cache->counters().purges.load(), 3u);
}

TEST_F(Invalidation, UnsafeMethodsInvalidateTheTarget) {
    Object o;
    o.vary = {"accept-encoding"};
    ASSERT_TRUE(store(ticket("/t", headers({{"accept-encoding", "gzip"}})), o));
    ASSERT_TRUE(store(ticket("/t", headers({{"accept-encoding", "br"}})), o));
    // Issued before the invalidation, like the ticket of a request still on its way to the origin;
    // storing with it must fail afterwards.
    const auto in_flight = ticket("/t");
    // Scheme and host are given in another case than usual and still match. Both variants of the
    // target go, whatever their accept-encoding.
    cache->invalidate_target(kRevision, "site", "HTTP", "Example.com", "/t");
    EXPECT_EQ(cache->hot_entries(), 0u);
    EXPECT_FALSE(store(in_flight, o));
    // This path does not touch the purge counter, unlike an explicit PURGE request.
    EXPECT_EQ(cache->counters().purges.load(), 0u);
}

TEST_F(Invalidation, JsonForms) {
    // A null host is accepted like an absent one, while the request below is refused because it
    // lacks value.
    auto read =
        json::parse<cache::InvalidationRequest>(R"({"operation":"ban","selector":"tag","value":"v","host":null})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->operation, InvalidationOperation::ban);
    EXPECT_FALSE(json::parse<cache::InvalidationRequest>(R"({"operation":"purge","selector":"exact"})"));
    auto bad = json::parse<cache::InvalidationRequest>(R"({"operation":"purge","selector":"glob","value":"v"})");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find(
                  "unknown variant `glob`, expected one of `exact`, `prefix`, `tag`, `regex`, `cache_key`"),
              std::string::npos);
    cache::InvalidationResult result;
    result.operation = "purge";
    result.selector = "exact";
    result.value = "/a";
    result.affected_entries = 2;
    result.status = "completed";
    std::string out;
    json::TextWriter w(out, json::TextWriter::Style::compact);
    json::Traits<cache::InvalidationResult>::write(w, result);
    // The optional fields that were never set, such as ban_id, are left out instead of written as
    // null, and the keys come in alphabetical order.
    EXPECT_EQ(
        out,
        R"({"affected_entries":2,"elapsed_ms":0,"operation":"purge","selector":"exact","status":"completed","value":"/a"})");
}

}  // namespace
