// The cold writer and the start-up loader: what reaches disk, what a reload finds, and every way
// a write can become stale or fail without a wrong answer.

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "cold_fixture.h"

namespace cache_test {
namespace {

using Step = cache::Cache::ColdStep;

class ColdWriter : public ColdFixture {
public:
    // A draft as the hot store would hand it over from a fresh cache (every generation 0).
    cache::ColdDraft draft(std::string_view target, Object o = {}) {
        o.vary.clear();
        // Headers that name Vary are replaced as well, so the object is filed under its base key
        // and paths() finds it.
        if (o.head.empty() || o.head.contains("vary")) o.head = headers({{"content-type", "text/plain"}});
        auto t = ticket(target);
        cache::ColdDraft d;
        d.entry = entry_for(t, o);
        d.entry.base_key = t->base_key;
        d.key = t->base_key;
        // Root and revision are fixed when the draft is made; the writer later refuses a draft
        // whose root no longer matches the settings.
        d.root = root();
        d.revision = cache->revision();
        return d;
    }
    // Runs the writer directly, with no queue or worker, so the files can be checked as soon as it
    // returns.
    void persist(cache::ColdDraft d) { test::run(io, cache->persist_cold_inner(std::move(d))); }
    cache::ColdPaths paths(std::string_view target) { return cache::cold_paths(root(), key_of(target)); }
};

TEST_F(ColdWriter, AWrittenObjectReloadsAndServesItsBody) {
    Object o;
    o.body = "cold body";
    persist(draft("/a", o));
    persist(draft("/b"));
    EXPECT_EQ(cache->counters().hot_demotions.load(), 2u);
    EXPECT_EQ(cache->cold_entries(), 2u);
    const auto p = paths("/a");
    // The body file holds the bare body; what describes it, its digest and file name included, is
    // in the JSON file beside it.
    EXPECT_EQ(slurp(p.body), "cold body");
    auto doc = cache::read_cold_file(slurp(p.json));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->key, cache::key_hex(key_of("/a")));
    EXPECT_EQ(doc->body_file, doc->key + ".body");
    EXPECT_EQ(doc->body_sha256, cache::body_sha256("cold body"));
    EXPECT_EQ(doc->revision, kRevision);
    // Bodies may be private answers.
    struct stat st{};
    ASSERT_EQ(::stat(p.body.c_str(), &st), 0);
    // The mask leaves the permission bits: read and write for the owner alone, and a shard that
    // the owner alone may enter.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(p.body.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto next = reload();
    EXPECT_EQ(next->cold_entries(), 2u);
    EXPECT_TRUE(next->consistent());
    auto hit = lookup(next, "/a");
    ASSERT_TRUE(hit);
    EXPECT_EQ(body_of(*hit), "cold body");
    EXPECT_EQ(next->counters().cold_hits.load(), 1u);
}

TEST_F(ColdWriter, AnObjectMadeStaleDuringItsWriteLeavesNothing) {
    struct Case {
        const char* name;
        Step step;
        std::function<void(ColdWriter&)> action;
    };
    // Each row acts from inside the hook at one step of the write, which spreads the changes over
    // its whole course: before the shard is made, among the temporaries, and around the two
    // renames. An object outdated on the way is an ordinary outcome, so neither an error nor a
    // demotion is counted.
    const Case cases[] = {
        {"stored again", Step::rename_json, [](ColdWriter& t) { EXPECT_TRUE(t.store("/a")); }},
        {"scope purged", Step::write_body, [](ColdWriter& t) { t.cache->purge_scope("site"); }},
        {"whole cache purged", Step::write_json, [](ColdWriter& t) { t.cache->purge(std::nullopt); }},
        {"revision changed", Step::create_shard, [](ColdWriter& t) { t.cache->purge(kRevision + 1); }},
        {"banned", Step::rename_body,
         [](ColdWriter& t) {
             cache::InvalidationRequest ban;
             ban.operation = cache::InvalidationOperation::ban;
             ban.selector = cache::InvalidationSelector::prefix;
             ban.value = "/a";
             EXPECT_TRUE(t.cache->invalidate(ban));
         }},
        {"target invalidated", Step::write_body,
         [](ColdWriter& t) { t.cache->invalidate_target(kRevision, "site", "http", "example.com", "/a"); }},
        {"cold path changed with its purge", Step::write_json,
         [](ColdWriter& t) {
             auto s = t.settings;
             s.cold_path = "other";
             t.cache->configure(s);
             t.cache->purge(kRevision + 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier row may have changed the revision, the bans or the memory tier, so each
        // starts with a new cache and no cold files.
        cache = cache::Cache::create(kRevision, dir, settings, pool);
        fs::remove_all(root());
        std::atomic<bool> fired{false};
        cache->set_cold_hook([&](Step step, const cache::Key&) {
            if (step == c.step && !fired.exchange(true)) c.action(*this);
        });
        persist(draft("/a"));
        // Shows that the write got as far as the step, so the empty directory is the action's
        // doing and not an earlier refusal.
        EXPECT_TRUE(fired);
        EXPECT_EQ(cache->cold_entries(), 0u);
        EXPECT_EQ(files(), std::vector<std::string>{});
        EXPECT_EQ(cache->counters().hot_demotions.load(), 0u);
        EXPECT_EQ(cache->counters().cold_errors.load(), 0u);
        // The hook refers to locals of this loop and the cache outlives them, so it is taken out
        // before they go.
        cache->set_cold_hook(nullptr);
    }
}

TEST_F(ColdWriter, WhatTheWriterRefusesBeforeWriting) {
    struct Case {
        const char* name;
        // Runs between making the draft and writing it, as a change would while the draft waits in
        // the queue.
        std::function<void(ColdWriter&, cache::ColdDraft&)> prepare;
        std::uint64_t errors;
    };
    // Drafts overtaken by a store or by new settings are dropped without an error; one that cannot
    // be represented or written counts one.
    const Case cases[] = {
        {"key stored hot", [](ColdWriter& t, cache::ColdDraft&) { EXPECT_TRUE(t.store("/a")); }, 0},
        {"header value not visible ASCII",
         [](ColdWriter&, cache::ColdDraft& d) {
             d.entry.headers = std::make_shared<const http::Headers>(headers({{"x-name", "caf\xc3\xa9"}}));
         },
         1},
        {"cold tier turned off",
         [](ColdWriter& t, cache::ColdDraft&) {
             auto s = t.settings;
             s.cold_enabled = false;
             t.cache->configure(s);
         },
         0},
        {"cold path changed since queued",
         [](ColdWriter& t, cache::ColdDraft&) {
             auto s = t.settings;
             s.cold_path = "elsewhere";
             t.cache->configure(s);
         },
         0},
        {"shard cannot be made", [](ColdWriter& t, cache::ColdDraft&) { spit(t.root(), "a file where the root goes"); },
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cache = cache::Cache::create(kRevision, dir, settings, pool);
        fs::remove_all(dir / "cache");
        auto d = draft("/a");
        c.prepare(*this, d);
        persist(std::move(d));
        EXPECT_EQ(cache->cold_entries(), 0u);
        EXPECT_EQ(cache->counters().cold_errors.load(), c.errors);
        EXPECT_FALSE(fs::exists(paths("/a").json));
        EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    }
}

TEST_F(ColdWriter, AnETagThatIsNotTextIsLeftOut) {
    auto d = draft("/a");
    // The same bytes in a response header refuse the object; here just the tag is lost and the
    // object is still written, with its other validator.
    d.entry.origin_etag = "\"caf\xc3\xa9\"";
    d.entry.origin_last_modified = "Tue, 01 Jan 2030 00:00:00 GMT";
    persist(std::move(d));
    auto doc = cache::read_cold_file(slurp(paths("/a").json));
    ASSERT_TRUE(doc);
    EXPECT_FALSE(doc->origin_etag);
    EXPECT_EQ(doc->origin_last_modified, "Tue, 01 Jan 2030 00:00:00 GMT");
}

TEST_F(ColdWriter, TheBudgetsEvictTheLeastRecentlyUsedAndRefuseWhatNeverFits) {
    // One entry is the whole budget, so writing /b pushes out /a. Both writes count as demotions,
    // the removal as one eviction.
    settings.cold_max_entries = 1;
    cache->configure(settings);
    persist(draft("/a"));
    persist(draft("/b"));
    EXPECT_EQ(cache->cold_entries(), 1u);
    EXPECT_EQ(cache->counters().cold_evictions.load(), 1u);
    EXPECT_EQ(cache->counters().hot_demotions.load(), 2u);
    EXPECT_FALSE(fs::exists(paths("/a").body));
    EXPECT_FALSE(fs::exists(paths("/a").json));
    EXPECT_TRUE(fs::exists(paths("/b").json));

    // Alone larger than the byte budget: written, then removed; nothing else goes.
    settings.cold_max_entries = 10;
    settings.cold_max_bytes = 65536;
    cache->configure(settings);
    Object big;
    // The body already equals the budget of 65536 bytes, and the object is over it because more
    // than the body is counted. Evicting /b could not make room, so /b stays, and neither counter
    // moves.
    big.body = std::string(65536, 'x');
    persist(draft("/big", big));
    EXPECT_EQ(cache->cold_entries(), 1u);
    EXPECT_FALSE(fs::exists(paths("/big").body));
    EXPECT_FALSE(fs::exists(paths("/big").json));
    EXPECT_TRUE(fs::exists(paths("/b").json));
    EXPECT_EQ(cache->counters().hot_demotions.load(), 2u);
    EXPECT_EQ(cache->counters().cold_evictions.load(), 1u);
}

TEST_F(ColdWriter, RewritingAKeyReplacesItsFilesInPlace) {
    // Same key, same two paths: the second write replaces the 5-byte body and the index still
    // holds one entry.
    persist(draft("/a"));
    Object o;
    o.body = "second";
    persist(draft("/a", o));
    EXPECT_EQ(cache->cold_entries(), 1u);
    EXPECT_EQ(slurp(paths("/a").body), "second");
    EXPECT_TRUE(fs::exists(paths("/a").json));
    EXPECT_TRUE(cache->consistent());
}

TEST_F(ColdWriter, AFailedRenameKeepsTheBodyAndRemovesTheTemporaries) {
    cache->set_cold_hook([&](Step step, const cache::Key&) {
        // A directory under the metadata file's name: its rename fails.
        if (step == Step::rename_json) spit(paths("/a").json / "blocker", "");
    });
    persist(draft("/a"));
    EXPECT_EQ(cache->counters().cold_errors.load(), 1u);
    EXPECT_EQ(cache->cold_entries(), 0u);
    // The body was renamed before the metadata step and stays; with no document beside it, it is
    // not indexed.
    EXPECT_TRUE(fs::exists(paths("/a").body));
    EXPECT_FALSE(fs::exists(paths("/a").body_tmp));
    EXPECT_FALSE(fs::exists(paths("/a").json_tmp));
}

// --- The start-up load

struct LoadCase {
    const char* name;
    // Changes the files of the written objects /a, /b, /c (written in that order).
    std::function<void(ColdWriter&)> mutate;
    std::vector<std::string> loaded;  // targets found after the reload
    // errors is the new cache's error count straight after the load, before any lookup. revision
    // below is the one that cache is created with, and a single row changes it.
    std::uint64_t errors = 0;
    std::function<void(ColdWriter&)> check = nullptr;  // what must stay or be gone on disk
    std::uint64_t revision = ColdFixture::kRevision;
};

// Rewrites one metadata member of an object written by the writer.
void edit(ColdWriter& t, const cache::ColdPaths& p, const std::function<void(cache::ColdFile&)>& change) {
    // Goes through the reader and the renderer, so the document stays well formed and just the
    // changed member is wrong. Key and digest are not recomputed, which the rows rely on. Text the
    // renderer would not write is made with spit instead.
    auto doc = cache::read_cold_file(slurp(p.json));
    ASSERT_TRUE(doc);
    change(*doc);
    spit(p.json, cache::render_cold_file(*doc));
    (void)t;
}

TEST_F(ColdWriter, TheLoaderKeepsOnlyWhatIsWhole) {
    const auto no_change = [](ColdWriter&) {};
    // What is refused ends in one of three ways: an unreadable document counts an error, a
    // document or body that does not fit is passed over and its files may stay, and an object of
    // another format, over budget or too old is removed from disk.
    const LoadCase cases[] = {
        {"everything whole", no_change, {"/a", "/b", "/c"}},
        {"unreadable document",
         [](ColdWriter& t) { spit(t.paths("/a").json, "{not json"); },
         {"/b", "/c"},
         1,
         [](ColdWriter& t) { EXPECT_TRUE(fs::exists(t.paths("/a").body)); }},
        {"document without hits",
         [](ColdWriter& t) {
             std::string text = slurp(t.paths("/a").json);
             // The same-length rename leaves valid JSON with an unknown member, which the reader
             // would skip, and without hits, which it needs.
             text.replace(text.find("\"hits\""), 6, "\"hats\"");
             spit(t.paths("/a").json, text);
         },
         {"/b", "/c"},
         1},
        {"document without base key",
         [](ColdWriter& t) { edit(t, t.paths("/a"), [](auto& f) { f.base_key.clear(); }); },
         {"/b", "/c"},
         0,
         [](ColdWriter& t) { EXPECT_TRUE(fs::exists(t.paths("/a").json)); }},
        {"format 2 goes with its body",
         [](ColdWriter& t) { edit(t, t.paths("/a"), [](auto& f) { f.format = 2; }); },
         {"/b", "/c"},
         0,
         [](ColdWriter& t) {
             EXPECT_FALSE(fs::exists(t.paths("/a").json));
             EXPECT_FALSE(fs::exists(t.paths("/a").body));
         }},
        {"another revision empties the tier",
         no_change,
         {},
         0,
         [](ColdWriter& t) { EXPECT_EQ(t.files(), std::vector<std::string>{}); },
         ColdFixture::kRevision + 1},
        {"body missing",
         [](ColdWriter& t) { fs::remove(t.paths("/a").body); },
         {"/b", "/c"},
         0,
         [](ColdWriter& t) { EXPECT_TRUE(fs::exists(t.paths("/a").json)); }},
        {"body one byte short", [](ColdWriter& t) { spit(t.paths("/a").body, "hell"); }, {"/b", "/c"}},
        {"body replaced after its metadata, same size",
         [](ColdWriter& t) { spit(t.paths("/a").body, "HELLO"); },
         {"/b", "/c"}},
        {"metadata without body file name in the shard",
         [](ColdWriter& t) {
             // Three steps up from the shard lead past cold and cache to the test's directory, so
             // the name reaches a real file with the right size and content. The refusal can rest
             // on the name alone.
             spit(t.dir / "outside.body", "hello");
             edit(t, t.paths("/a"), [](auto& f) { f.body_file = "../../../outside.body"; });
         },
         {"/b", "/c"}},
        {"a foreign body named by another format is never deleted",
         [](ColdWriter& t) {
             spit(t.dir / "outside.body", "hello");
             edit(t, t.paths("/a"), [](auto& f) {
                 // Format 2 would have its body removed; the file named here lies outside the
                 // shard and must survive.
                 f.format = 2;
                 f.body_file = "../../../outside.body";
             });
         },
         {"/b", "/c"},
         0,
         [](ColdWriter& t) { EXPECT_TRUE(fs::exists(t.dir / "outside.body")); }},
        {"a malformed digest",
         [](ColdWriter& t) { edit(t, t.paths("/a"), [](auto& f) { f.body_sha256 = "xyz"; }); },
         {"/b", "/c"}},
        {"a header value with DEL",
         [](ColdWriter& t) { edit(t, t.paths("/a"), [](auto& f) { f.headers.push_back({"x-a", "a\x7f"}); }); },
         {"/b", "/c"}},
        {"an invalid header name",
         [](ColdWriter& t) { edit(t, t.paths("/a"), [](auto& f) { f.headers.push_back({"x a", "1"}); }); },
         {"/b", "/c"}},
        {"65 Vary names",
         [](ColdWriter& t) {
             edit(t, t.paths("/a"), [](auto& f) {
                 for (int i = 0; i < 65; ++i) f.vary.push_back("x-" + std::to_string(i));
             });
         },
         {"/b", "/c"}},
        {"a key that is not its file's name",
         [](ColdWriter& t) { edit(t, t.paths("/a"), [](auto& f) { f.key[63] = f.key[63] == '0' ? '1' : '0'; }); },
         {"/b", "/c"}},
        {"an upper-case shard",
         [](ColdWriter& t) {
             const auto p = t.paths("/a");
             const std::string shard = p.json.parent_path().filename().native();
             const std::string upper = base::to_upper_ascii(shard);
             if (upper == shard) return;  // all digits: nothing to test for this key
             // The files move from a shard like ab to AB and must still be found and served.
             fs::create_directories(t.root() / upper);
             fs::rename(p.json, t.root() / upper / p.json.filename());
             fs::rename(p.body, t.root() / upper / p.body.filename());
         },
         {"/a", "/b", "/c"}},
        {"the wrong shard",
         [](ColdWriter& t) {
             const auto p = t.paths("/a");
             const std::string shard = p.json.parent_path().filename().native();
             // Picks a valid shard name that differs from the right one, whichever that is.
             const std::string other = shard == "00" ? "01" : "00";
             fs::create_directories(t.root() / other);
             fs::rename(p.json, t.root() / other / p.json.filename());
             fs::rename(p.body, t.root() / other / p.body.filename());
         },
         {"/b", "/c"}},
        {"a linked shard is no shard",
         [](ColdWriter& t) {
             const auto p = t.paths("/a");
             const fs::path shard = p.json.parent_path();
             // The link leads to the same files under the right names, so being a link is the one
             // thing wrong.
             fs::rename(shard, t.dir / "moved");
             fs::create_directory_symlink(t.dir / "moved", shard);
         },
         {"/b", "/c"}},
        {"root files by extension",
         [](ColdWriter& t) {
             // For the standard library a name like .json has no extension, because its one dot
             // comes first; it is therefore kept like keep.txt.
             for (const char* name : {"x.tmp", "y.json", "z.body", "keep.txt", ".json"}) spit(t.root() / name, "");
         },
         {"/a", "/b", "/c"},
         0,
         [](ColdWriter& t) {
             EXPECT_FALSE(fs::exists(t.root() / "x.tmp"));
             EXPECT_FALSE(fs::exists(t.root() / "y.json"));
             EXPECT_FALSE(fs::exists(t.root() / "z.body"));
             EXPECT_TRUE(fs::exists(t.root() / "keep.txt"));
             EXPECT_TRUE(fs::exists(t.root() / ".json"));
         }},
        {"temporaries in a shard stay",
         [](ColdWriter& t) {
             // Leftover temporaries neither get removed at start-up nor stop the object beside
             // them from loading.
             spit(t.paths("/a").json_tmp, "{}");
             spit(t.paths("/a").body_tmp, "x");
         },
         {"/a", "/b", "/c"},
         0,
         [](ColdWriter& t) {
             EXPECT_TRUE(fs::exists(t.paths("/a").json_tmp));
             EXPECT_TRUE(fs::exists(t.paths("/a").body_tmp));
         }},
        {"over the entry budget the least recently accessed go",
         [](ColdWriter& t) {
             // The budget applies on reload, which uses these settings; three objects were already
             // written under the default. Access times 3, 1 and 2 make /b the least recently used.
             t.settings.cold_max_entries = 2;
             edit(t, t.paths("/a"), [](auto& f) { f.last_access_ms = 3; });
             edit(t, t.paths("/b"), [](auto& f) { f.last_access_ms = 1; });
             edit(t, t.paths("/c"), [](auto& f) { f.last_access_ms = 2; });
         },
         {"/a", "/c"},
         0,
         [](ColdWriter& t) { EXPECT_FALSE(fs::exists(t.paths("/b").body)); }},
        {"one object over the byte budget",
         [](ColdWriter& t) {
             t.settings.cold_max_bytes = 65536;
             edit(t, t.paths("/c"), [](auto& f) {
                 // The size in the metadata and the size of the file agree, so the budget is what
                 // refuses the object. The late access time makes /c the most recently used:
                 // removing by age alone would take /a and /b first.
                 f.body_bytes = 70000;
                 f.last_access_ms = UINT64_MAX / 2;
             });
             spit(t.paths("/c").body, std::string(70000, 'x'));
         },
         {"/a", "/b"},
         0,
         [](ColdWriter& t) { EXPECT_FALSE(fs::exists(t.paths("/c").json)); }},
        {"a saturated age",
         [](ColdWriter& t) { edit(t, t.paths("/a"), [](auto& f) { f.age_at_store_seconds = UINT64_MAX; }); },
         {"/b", "/c"},
         0,
         [](ColdWriter& t) { EXPECT_FALSE(fs::exists(t.paths("/a").json)); }},
        {"a coded body that does not vary on accept-encoding goes with its body",
         [](ColdWriter& t) {
             // The added header says the body is br while Vary names accept-language alone; a
             // client that cannot decode br could otherwise be given it.
             edit(t, t.paths("/a"), [](auto& f) {
                 f.headers.push_back({"content-encoding", "br"});
                 f.vary = {"accept-language"};
             });
         },
         {"/b", "/c"},
         0,
         [](ColdWriter& t) {
             EXPECT_FALSE(fs::exists(t.paths("/a").json));
             EXPECT_FALSE(fs::exists(t.paths("/a").body));
         }},
        {"an identity coding stays",
         [](ColdWriter& t) {
             // identity means no coding, so the missing accept-encoding in Vary does not matter.
             edit(t, t.paths("/a"), [](auto& f) { f.headers.push_back({"content-encoding", "identity"}); });
         },
         {"/a", "/b", "/c"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows change the settings and leave files beside the cold root, so both the settings and
        // the whole directory are reset.
        settings = cache::Settings{};
        settings.cold_enabled = true;
        cache = cache::Cache::create(kRevision, dir, settings, pool);
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const char* target : {"/a", "/b", "/c"}) persist(draft(target));
        ASSERT_EQ(cache->cold_entries(), 3u);
        c.mutate(*this);
        auto next = reload(c.revision);
        EXPECT_EQ(next->counters().cold_errors.load(), c.errors);
        EXPECT_TRUE(next->consistent());
        if (c.check) c.check(*this);
        // Counted before the lookups, so it shows what the load alone accepted.
        const std::size_t indexed = next->cold_entries();
        std::vector<std::string> loaded;
        for (const char* target : {"/a", "/b", "/c"}) {
            // A hit counts when its body is the one that was written, so a wrong body would show
            // as a missing target.
            if (auto hit = lookup(next, target); hit && body_of(*hit) == "hello") loaded.push_back(target);
        }
        if (std::string_view(c.name) == "body replaced after its metadata, same size") {
            // Indexed, but the digest refuses the body when it is read: no torn answer.
            EXPECT_EQ(indexed, 3u);
            EXPECT_EQ(loaded, (std::vector<std::string>{"/b", "/c"}));
            // The mismatch is found on reading, so the one error comes after the load itself had
            // counted none.
            EXPECT_EQ(next->counters().cold_errors.load(), c.errors + 1);
        } else {
            EXPECT_EQ(indexed, c.loaded.size());
            EXPECT_EQ(loaded, c.loaded);
        }
    }
}

TEST_F(ColdWriter, VaryNamesLoadSortedAndVariantsOfOneBaseKeepTheLastUsed) {
    auto a = draft("/v");
    a.entry.vary = {"x-b", "x-a"};
    persist(std::move(a));
    const auto p = paths("/v");
    // Out of order and with x-b twice; the document must load all the same.
    edit(*this, p, [](auto& f) { f.vary = {"x-b", "x-a", "x-b"}; });
    auto next = reload();
    ASSERT_EQ(next->cold_entries(), 1u);
    // A second variant under another key of the same base with other Vary names, used later.
    auto doc = cache::read_cold_file(slurp(p.json));
    ASSERT_TRUE(doc);
    std::string other_key = doc->key;
    // Changing the last digit gives a different valid key with the same first byte, so the copy
    // lies in the same shard.
    other_key[63] = other_key[63] == 'f' ? 'e' : 'f';
    cache::ColdFile other = *doc;
    other.key = other_key;
    other.vary = {"x-c"};
    other.body_file = other_key + ".body";
    // Both documents share base_key but disagree on the Vary names, and one set has to win. The
    // later access decides for the copy, and the older document goes.
    other.last_access_ms = doc->last_access_ms + 1000;
    spit(p.json.parent_path() / (other_key + ".json"), cache::render_cold_file(other));
    // The body is copied unchanged because the digest and length in the copied metadata still
    // describe it.
    fs::copy_file(p.body, p.json.parent_path() / (other_key + ".body"));
    auto again = reload();
    EXPECT_EQ(again->cold_entries(), 1u);
    EXPECT_FALSE(fs::exists(p.json));
    EXPECT_TRUE(fs::exists(p.json.parent_path() / (other_key + ".json")));
}

}  // namespace
}  // namespace cache_test
