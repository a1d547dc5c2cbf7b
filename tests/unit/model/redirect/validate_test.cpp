/*
 * Exercises Host::validate() for redirect hosts, which both checks a host and rewrites it into
 * normal form. The large table starts each case from the same valid host, applies one change and
 * compares the joined error text, with an empty string standing for success. The two tests after
 * it look at the host itself once validation has passed: first the rewritten names, hostnames and
 * path prefixes, then the values filled in for an empty name and an empty rule list. Message texts
 * are compared whole, so a reworded error has to be changed here too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "model/redirect/host.h"
#include "support/numbered.h"

namespace {

using redirect::Host;
using redirect::MatchType;
using redirect::PathMode;
using redirect::Rule;
using redirect::SourceScheme;
using redirect::TargetType;

// The baseline has to pass validation unaided, or the table's cases would fail for a reason other
// than their own change. Name and rules stay empty on purpose of the defaults test below, where
// validation fills them in.
Host valid_host() {
    Host host;
    host.id = "shop";
    host.frontend.hosts = {"shop.test"};
    host.frontend.listener_ids = {"http"};
    return host;
}

// Sets only id and prefix; the remaining fields keep the defaults of Rule. Those defaults include
// a usable URL target, which is why the cases that vary only ids or prefixes can pass without
// setting one.
Rule rule(std::string id, std::string prefix) {
    Rule out;
    out.id = std::move(id);
    out.path_prefix = std::move(prefix);
    return out;
}

// Target type and target are set together because the default type reads the target as a URL, and
// a bare path such as "/b" would then be refused as a relative URL.
Rule path_rule(std::string id, std::string prefix, std::string target, PathMode mode) {
    Rule out = rule(std::move(id), std::move(prefix));
    out.target_type = TargetType::path;
    out.target = std::move(target);
    out.path_mode = mode;
    return out;
}

// Takes the host by value since validate() edits the host it is called on; the caller's object
// stays as it was. Success gives an empty string, so passing and failing cases share one
// comparison.
std::string message_of(Host host) {
    auto status = host.validate();
    return status ? std::string() : status.error().joined();
}

struct Case {
    const char* name;
    std::function<void(Host&)> change;
    std::string message;  // "" for success
};

// Size limits come in pairs, the largest accepted value and the next one up: 64 and 65 bytes for
// the id, 96 and 97 for the name, 512 and 513 for a prefix. Keep both halves when a limit moves,
// as one alone would not show where the edge lies.
TEST(RedirectValidation, EveryLimitAndMessage) {
    const std::vector<Case> cases = {
        {"valid", [](Host&) {}, ""},
        {"id of 64 bytes", [](Host& h) { h.id = std::string(64, 'a'); }, ""},
        {"id of 65 bytes", [](Host& h) { h.id = std::string(65, 'a'); }, "invalid redirect id"},
        {"empty id", [](Host& h) { h.id = ""; }, "invalid redirect id"},
        {"id with a dot", [](Host& h) { h.id = "a.b"; }, "invalid redirect id"},
        {"name of 96 bytes", [](Host& h) { h.name = std::string(96, 'n'); }, ""},
        {"name of 97 bytes", [](Host& h) { h.name = std::string(97, 'n'); },
         "redirect name must be 1..96 bytes without controls"},
        {"name of white space only", [](Host& h) { h.name = "   "; },
         "redirect name must be 1..96 bytes without controls"},
        {"name with a tab inside", [](Host& h) { h.name = "a\tb"; },
         "redirect name must be 1..96 bytes without controls"},
        {"name with U+0085",
         [](Host& h) {
             // U+0085 is the two bytes C2 85 in UTF-8. The literal is split because a \x escape
             // takes in as many hex digits as follow, and the letter b is one, so an unsplit form
             // would be read as \x85b.
             h.name =
                 "a\xc2\x85"
                 "b";
         },
         "redirect name must be 1..96 bytes without controls"},
        {"no hostnames", [](Host& h) { h.frontend.hosts.clear(); }, "redirect requires 1..16 hostnames"},
        {"16 hostnames", [](Host& h) { h.frontend.hosts = support::numbered("h", 16); }, ""},
        {"17 hostnames", [](Host& h) { h.frontend.hosts = support::numbered("h", 17); },
         "redirect requires 1..16 hostnames"},
        {"hostname normalising to a repeat", [](Host& h) { h.frontend.hosts = {"Shop.TEST.", "shop.test"}; },
         "duplicate redirect hostname"},
        {"invalid hostname", [](Host& h) { h.frontend.hosts = {"shop test"}; },
         "invalid hostname: use an ASCII hostname without a port or wildcard"},
        {"wildcard without suffix", [](Host& h) { h.frontend.hosts = {"*.a.*.test"}; },
         "wildcard hostname allows only one leading *."},
        {"no listeners", [](Host& h) { h.frontend.listener_ids.clear(); }, "redirect requires 1..16 named listeners"},
        {"16 listeners", [](Host& h) { h.frontend.listener_ids = support::numbered("l", 16); }, ""},
        {"17 listeners", [](Host& h) { h.frontend.listener_ids = support::numbered("l", 17); },
         "redirect requires 1..16 named listeners"},
        {"64 rules",
         [](Host& h) {
             // Each id also serves as the prefix, so neither a repeated id nor an overlapping
             // prefix can arise and the number of rules is all that is tested.
             for (auto& id : support::numbered("r", 64)) h.rules.push_back(rule(id, "/" + id));
         },
         ""},
        {"65 rules",
         [](Host& h) {
             for (auto& id : support::numbered("r", 65)) h.rules.push_back(rule(id, "/" + id));
         },
         "at most 64 rules per redirect host"},
        {"rule id repeated", [](Host& h) { h.rules = {rule("a", "/a"), rule("a", "/b")}; },
         "invalid/duplicate redirect rule id"},
        {"two default rules", [](Host& h) { h.rules = {Rule{}, Rule{}}; }, "invalid/duplicate redirect rule id"},
        {"rule id invalid", [](Host& h) { h.rules = {rule("a b", "/a")}; }, "invalid/duplicate redirect rule id"},
        {"prefix without slash", [](Host& h) { h.rules = {rule("a", "docs")}; }, "invalid redirect path prefix"},
        {"prefix with query", [](Host& h) { h.rules = {rule("a", "/a?b")}; }, "invalid redirect path prefix"},
        {"prefix with space", [](Host& h) { h.rules = {rule("a", "/a b")}; }, "invalid redirect path prefix"},
        {"prefix of 512 bytes", [](Host& h) { h.rules = {rule("a", "/" + std::string(511, 'p'))}; }, ""},
        {"prefix of 513 bytes", [](Host& h) { h.rules = {rule("a", "/" + std::string(512, 'p'))}; },
         "invalid redirect path prefix"},
        {"prefix of slashes only", [](Host& h) { h.rules = {rule("a", "//")}; }, "invalid path length or form"},
        {"prefix with a dot segment", [](Host& h) { h.rules = {rule("a", "/a/../b")}; }, "ambiguous path segments"},
        {"status 300",
         [](Host& h) {
             h.rules = {rule("a", "/a")};
             h.rules[0].status_code = 300;
         },
         "redirect status_code must be 301, 302, 303, 307 or 308"},
        {"status 304",
         [](Host& h) {
             h.rules = {rule("a", "/a")};
             // 304 lies between accepted codes, so the check has to be a list of values; a range
             // test from 301 to 308 would let it through.
             h.rules[0].status_code = 304;
         },
         "redirect status_code must be 301, 302, 303, 307 or 308"},
        {"cache at the limit",
         [](Host& h) {
             h.rules = {rule("a", "/a")};
             // 31536000 is 365 * 86400, one year in seconds, and the limit itself is allowed.
             h.rules[0].cache_seconds = 31536000;
         },
         ""},
        {"cache over the limit",
         [](Host& h) {
             h.rules = {rule("a", "/a")};
             h.rules[0].cache_seconds = 31536001;
         },
         "redirect cache_seconds must be <= 31536000"},
        {"empty target",
         [](Host& h) {
             h.rules = {rule("a", "/a")};
             // Clearing is needed to reach this error, because a new rule already carries a
             // target.
             h.rules[0].target = "";
         },
         "redirect target must be 1..2048 bytes"},
        {"target of 2048 bytes",
         [](Host& h) {
             h.rules = {rule("a", "/a")};
             h.rules[0].target = "https://a.test/" + std::string(2048 - 15, 'x');
         },
         ""},
        {"target of 2049 bytes",
         [](Host& h) {
             h.rules = {rule("a", "/a")};
             h.rules[0].target = "https://a.test/" + std::string(2049 - 15, 'x');
         },
         "redirect target must be 1..2048 bytes"},
        {"URL not absolute",
         [](Host& h) {
             h.rules = {rule("a", "/a")};
             // Without a scheme the text parses as a relative reference, so the URL parser's own
             // message appears after the redirect prefix.
             h.rules[0].target = "new.test/x";
         },
         "invalid redirect URL: relative URL without a base"},
        {"URL scheme ftp",
         [](Host& h) {
             h.rules = {rule("a", "/a")};
             // This one is a well-formed absolute URL and gets past parsing; the separate scheme
             // check refuses it.
             h.rules[0].target = "ftp://files.test/";
         },
         "redirect URL scheme must be http or https"},
        {"URL with user",
         [](Host& h) {
             h.rules = {rule("a", "/a")};
             h.rules[0].target = "https://user@new.test/";
         },
         "redirect URL must not contain credentials"},
        {"URL with password and no user",
         [](Host& h) {
             h.rules = {rule("a", "/a")};
             // The user name is empty here, so a check of the user name alone would miss the
             // password.
             h.rules[0].target = "https://:pw@new.test/";
         },
         "redirect URL must not contain credentials"},
        {"URL upper case",
         [](Host& h) {
             h.rules = {rule("a", "/a")};
             // Upper case in scheme and host is accepted, and so is a URL with no path.
             h.rules[0].target = "HTTPS://SHOP.TEST";
         },
         ""},
        {"host target with case and port",
         [](Host& h) {
             h.rules = {rule("a", "/a")};
             h.rules[0].target_type = TargetType::host;
             // A host target is a bare host with an optional port and no scheme, so the type must
             // change along with the text.
             h.rules[0].target = "Shop.test:8443";
         },
         ""},
        {"host target with @",
         [](Host& h) {
             h.rules = {rule("a", "/a")};
             h.rules[0].target_type = TargetType::host;
             h.rules[0].target = "u@shop.test";
         },
         "redirect host must not contain credentials"},
        {"host target port 0",
         [](Host& h) {
             h.rules = {rule("a", "/a")};
             h.rules[0].target_type = TargetType::host;
             // Zero fits the number range of a port but is refused all the same, with the cause
             // appended to the redirect message.
             h.rules[0].target = "shop.test:0";
         },
         "invalid redirect host/port: invalid Host port"},
        {"path target with query", [](Host& h) { h.rules = {path_rule("a", "/a", "/b?x", PathMode::append)}; },
         "redirect path target must be an absolute path without query or fragment"},
        {"path target relative", [](Host& h) { h.rules = {path_rule("a", "/a", "b", PathMode::append)}; },
         "redirect path target must be an absolute path without query or fragment"},
        {"path target not a routing path",
         [](Host& h) { h.rules = {path_rule("a", "/a", "/x/%2f", PathMode::append)}; },
         "ambiguous encoded path character"},
        {"prefixes overlapping after normalisation",
         [](Host& h) {
             // "/a/" becomes "/a" before rules are compared, so the two prefixes collide and the
             // message names the normalised form.
             h.rules = {rule("a", "/a"), rule("b", "/a/")};
             // Only the second rule is narrowed to https. The expected overlap means that the
             // default source scheme of the first rule takes in https as well.
             h.rules[1].source_scheme = SourceScheme::https;
         },
         "overlapping redirect rules for /a"},
        {"http and https do not overlap",
         [](Host& h) {
             h.rules = {rule("a", "/a"), rule("b", "/a")};
             // Both rules must be narrowed: if either kept the default scheme, the same prefix
             // would overlap again.
             h.rules[0].source_scheme = SourceScheme::http;
             h.rules[1].source_scheme = SourceScheme::https;
         },
         ""},
        {"prefix and exact do not overlap",
         [](Host& h) {
             h.rules = {rule("a", "/a"), rule("b", "/a")};
             // A prefix rule for /a also matches /a itself, yet the pair is allowed: rules with
             // different match types are not compared as overlapping.
             h.rules[1].match_type = MatchType::exact;
         },
         ""},
        {"a disabled rule still overlaps",
         [](Host& h) {
             h.rules = {rule("a", "/a"), rule("b", "/a")};
             // The enabled flag plays no part in the overlap check, so switching a rule back on
             // cannot turn a valid host into an overlapping one.
             h.rules[0].enabled = false;
         },
         "overlapping redirect rules for /a"},
        {"self-redirect",
         [](Host& h) {
             // A path target keeps the request's scheme and host, so replacing /a with /a sends
             // the client back to the address it asked for. With append the same rule would lead
             // to /a/a, and a target of /a/ differs by its slash; the cases below accept both.
             h.rules = {path_rule("a", "/a", "/a", PathMode::replace)};
             h.rules[0].match_type = MatchType::exact;
             h.rules[0].source_scheme = SourceScheme::http;
         },
         "redirect rule a is an unconditional self-redirect"},
        {"self-redirect against the normalised prefix",
         [](Host& h) { h.rules = {path_rule("a", "/a//", "/a", PathMode::replace)}; },
         "redirect rule a is an unconditional self-redirect"},
        {"append is no self-redirect", [](Host& h) { h.rules = {path_rule("a", "/a", "/a", PathMode::append)}; }, ""},
        {"trailing slash is no self-redirect",
         [](Host& h) { h.rules = {path_rule("a", "/a", "/a/", PathMode::replace)}; }, ""},
    };
    for (const auto& c : cases) {
        // A fresh host for each case keeps one change from leaking into the next.
        Host host = valid_host();
        c.change(host);
        EXPECT_EQ(message_of(host), c.message) << c.name;
    }
}

// Checks what a successful validate() leaves in the host, which later code then reads in place of
// the text first entered.
TEST(RedirectValidation, NormalisesInPlace) {
    Host host = valid_host();
    host.name = "  Shop  ";
    host.frontend.hosts = {"Shop.TEST.", "*.Other.Test"};
    host.rules = {rule("docs", "/docs/"), rule("ab", "/a//b"), rule("enc", "/%7Euser")};
    host.rules[2].target_type = TargetType::path;
    // The doubled slash would be collapsed in a prefix. In a target it must survive, since the
    // target is checked but not rewritten.
    host.rules[2].target = "/x//y";
    ASSERT_TRUE(host.validate());
    EXPECT_EQ(host.name, "Shop");
    // Letters are lowered and the final dot is dropped, while a leading "*." stays in place.
    EXPECT_EQ(host.frontend.hosts, (std::vector<std::string>{"shop.test", "*.other.test"}));
    // The three prefixes each show a different step: a trailing slash removed, a doubled slash
    // collapsed, and %7E decoded to "~".
    EXPECT_EQ(host.rules[0].path_prefix, "/docs");
    EXPECT_EQ(host.rules[1].path_prefix, "/a/b");
    EXPECT_EQ(host.rules[2].path_prefix, "/~user");
    EXPECT_EQ(host.rules[2].target, "/x//y");  // the target is never changed
}

TEST(RedirectValidation, EmptyNameAndRulesTakeDefaults) {
    Host host = valid_host();
    ASSERT_TRUE(host.validate());
    EXPECT_EQ(host.name, "shop");
    // Must stop the test on failure, because the lines below index the first rule.
    ASSERT_EQ(host.rules.size(), 1u);
    EXPECT_EQ(host.rules[0], Rule::defaults());
    // The comparison with Rule::defaults() would still hold if the defaults themselves changed;
    // these literal values are what pins them.
    EXPECT_EQ(host.rules[0].id, "root");
    EXPECT_EQ(host.rules[0].status_code, 308);
    EXPECT_EQ(host.rules[0].target, "https://example.com/");
}

}  // namespace
