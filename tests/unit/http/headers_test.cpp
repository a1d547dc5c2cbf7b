/*
 * Exercises the header map and the name and value checks beneath it, from single calls up to a
 * long pseudo-random run. The map keeps fields in arrival order with lower-case names, so several
 * tests turn it into a list of text lines and compare that list at once. Known names also have a
 * token with flags, and lookups accept either the token or the text. The last test repeats each
 * change on a plain vector and requires both to give the same answers.
 */
#include "http/headers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using http::Headers;
using http::Token;

// Copies each field into an owned string, so the result stays valid when the map changes
// afterwards. One comparison covers names, values, order and number of fields.
std::vector<std::string> fields(const Headers& h) {
    std::vector<std::string> out;
    for (const auto& f : h) out.push_back(std::string(f.name) + ": " + std::string(f.value));
    return out;
}

TEST(HeaderNames, EveryTokenRoundTripsIgnoringCase) {
    for (std::size_t i = 1; i < http::kTokenCount; ++i) {
        const auto t = static_cast<Token>(i);
        std::string name(http::token_name(t));
        EXPECT_EQ(http::lookup_token(name), t) << name;
        // The cast to unsigned char is required: toupper is undefined for negative values other
        // than EOF, and plain char may be signed.
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(http::lookup_token(name), t) << name;
    }
    EXPECT_EQ(http::lookup_token("x-not-known"), Token::none);
    EXPECT_EQ(http::lookup_token(""), Token::none);
    // One character short and one blank too many: a name must match in full, not just by prefix.
    EXPECT_EQ(http::lookup_token("content-lengt"), Token::none);
    EXPECT_EQ(http::lookup_token("content-length "), Token::none);
}

TEST(HeaderNames, HopByHopFlagsCoverTheProxyList) {
    const std::vector<std::string> hop = {
        "connection", "keep-alive", "proxy-connection",   "transfer-encoding",  "upgrade",
        "trailer",    "te",         "proxy-authenticate", "proxy-authorization"};
    std::size_t flagged = 0;
    for (std::size_t i = 1; i < http::kTokenCount; ++i) {
        if (http::token_flags(static_cast<Token>(i)) & http::kHopByHop) ++flagged;
    }
    // Equal counts alone could hide a wrong name, and the loop below alone could miss an extra
    // one. Together they show that the flagged names are exactly this list.
    EXPECT_EQ(flagged, hop.size());
    for (const auto& name : hop) EXPECT_TRUE(http::token_flags(http::lookup_token(name)) & http::kHopByHop) << name;
    EXPECT_FALSE(http::token_flags(Token::content_length) & http::kHopByHop);
}

// The value checks look at eight bytes at once; every byte value at every position of values of
// 0 to 19 bytes, in plain and in tab-filled surroundings, gets the answer of the byte rules.
TEST(HeaderNames, ValueChecksAgreeWithTheByteRulesAtEveryPosition) {
    const auto valid_byte = [](unsigned char c) { return c != '\r' && c != '\n' && c != '\0'; };
    // The textual rule is the stricter one: 0x01, 0x7f and 0x80 fail it but are valid in a header
    // value.
    const auto textual_byte = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); };
    // All three fill bytes pass both rules, so the expected answer depends only on the one byte
    // that is replaced. The tilde, 0x7e, is the last textual byte.
    for (const char fill : {'a', '\t', '~'}) {
        // Lengths up to 19 cover values shorter than one group of eight, exact groups, and two
        // groups with three bytes left over.
        for (std::size_t length = 1; length < 20; ++length) {
            for (std::size_t at = 0; at < length; ++at) {
                for (int byte = 0; byte < 256; ++byte) {
                    std::string value(length, fill);
                    value[at] = static_cast<char>(byte);
                    const auto c = static_cast<unsigned char>(byte);
                    ASSERT_EQ(http::is_valid_header_value(value), valid_byte(c)) << length << " " << at << " " << byte;
                    ASSERT_EQ(http::is_textual(value), textual_byte(c)) << length << " " << at << " " << byte;
                }
            }
        }
    }
    EXPECT_TRUE(http::is_valid_header_value(""));
    EXPECT_TRUE(http::is_textual(""));
}

TEST(Headers, KeepsOrderAndFindsNamesIgnoringCase) {
    Headers h;
    EXPECT_TRUE(h.append("Host", "example.com"));
    EXPECT_TRUE(h.append("X-Custom", "1"));
    EXPECT_TRUE(h.append("accept", "text/html"));
    EXPECT_TRUE(h.append("x-CUSTOM", "2"));
    EXPECT_EQ(fields(h),
              (std::vector<std::string>{"host: example.com", "x-custom: 1", "accept: text/html", "x-custom: 2"}));
    EXPECT_EQ(h.get("HOST"), "example.com");
    EXPECT_EQ(h.get(Token::host), "example.com");
    EXPECT_EQ(h.get("X-Custom"), "1");
    EXPECT_EQ(h.count("x-custom"), 2u);
    // With repeated names, get gives the first value, while get_all gives them all in arrival
    // order.
    EXPECT_EQ(h.get_all("X-CUSTOM"), (std::vector<std::string_view>{"1", "2"}));
    EXPECT_EQ(h.token_at(0), Token::host);
    // A name without a token is still stored and can be found by its text.
    EXPECT_EQ(h.token_at(1), Token::none);
    EXPECT_FALSE(h.get("missing"));
}

TEST(Headers, SetReplacesAllValuesAtTheFirstPosition) {
    Headers h;
    h.append("a", "1");
    h.append("b", "2");
    h.append("A", "3");
    h.append("c", "4");
    // The first field keeps its place and takes the new value, and the later one spelled "A"
    // disappears. A name that is absent, such as d below, goes to the end.
    EXPECT_TRUE(h.set("a", "new"));
    EXPECT_EQ(fields(h), (std::vector<std::string>{"a: new", "b: 2", "c: 4"}));
    EXPECT_TRUE(h.set("d", "5"));
    EXPECT_EQ(fields(h).back(), "d: 5");
}

TEST(Headers, RemoveAndRemoveIf) {
    Headers h;
    h.append("connection", "close");
    h.append("x-a", "1");
    h.append("upgrade", "websocket");
    h.append("X-A", "2");
    h.append("content-length", "3");
    EXPECT_EQ(h.remove("x-a"), 2u);
    // Both removals return the number of fields dropped; here connection and upgrade match through
    // their token flags. Only content-length is left, which is why index 0 is valid below.
    EXPECT_EQ(h.remove_if([](const Headers::Field& f) { return f.flags() & http::kHopByHop; }), 2u);
    EXPECT_EQ(fields(h), (std::vector<std::string>{"content-length: 3"}));
    h.remove_at(0);
    EXPECT_TRUE(h.empty());
}

TEST(Headers, RefusesWhatCannotGoOnTheWire) {
    Headers h;
    EXPECT_FALSE(h.append("bad name", "x"));
    EXPECT_FALSE(h.append("", "x"));
    EXPECT_FALSE(h.append("x", "a\r\nb: c"));
    // The explicit length carries the NUL into the view; a view built from the bare literal would
    // end after the first letter.
    EXPECT_FALSE(h.append("x", std::string_view("a\0b", 3)));
    EXPECT_FALSE(h.set("x", "a\nb"));
    EXPECT_FALSE(h.append("x", "a bare carriage return\r at the middle of a longer value"));
    // The NUL is the 37th byte, four past the last full group of eight, so the check of the
    // remaining bytes has to find it.
    EXPECT_FALSE(h.append("x", std::string_view("a long value that ends in a NUL byte\0", 37)));
    // A refused append or set leaves no partial field behind.
    EXPECT_TRUE(h.empty());
    EXPECT_TRUE(h.append("x", "tab\tand obs-text \xff"));
}

TEST(Headers, HasTokenMatchesWholeListElements) {
    struct Case {
        std::vector<std::string> values;
        std::string token;
        bool expected;
    };
    // Elements are split at commas, trimmed and compared as a whole without regard to case. Empty
    // elements are passed over, so "x,,upgrade" still matches, while "up grade" is one element and
    // does not.
    const std::vector<Case> cases = {
        {{"keep-alive, Upgrade"}, "upgrade", true},
        {{"close"}, "upgrade", false},
        {{"upgrades"}, "upgrade", false},
        {{"a", " UPGRADE "}, "upgrade", true},
        {{"x,,upgrade"}, "upgrade", true},
        {{"up grade"}, "upgrade", false},
        {{"upgrade\x01"}, "upgrade", false},  // not textual: skipped
        {{}, "upgrade", false},
    };
    for (const auto& c : cases) {
        Headers h;
        // Token and name are passed separately here, so the caller has to keep them consistent.
        for (const auto& v : c.values) h.append_unchecked(Token::connection, "connection", v);
        // The row without values has no first element to print, hence the test for empty.
        EXPECT_EQ(h.has_token(Token::connection, c.token), c.expected) << (c.values.empty() ? "" : c.values[0]);
    }
}

TEST(Headers, SingleAnswersOnlyANameThatOccursOnce) {
    Headers h;
    h.append_unchecked(Token::host, "host", "a.example");
    h.append_unchecked(Token::connection, "connection", "close");
    h.append_unchecked(Token::host, "Host", "b.example");
    EXPECT_EQ(h.single(Token::connection), "close");
    EXPECT_EQ(h.single(Token::host), std::nullopt) << "repeated";
    EXPECT_EQ(h.single(Token::upgrade), std::nullopt) << "absent";
    // Removing the second host field makes the name unique again, so single has an answer.
    h.remove_at(2);
    EXPECT_EQ(h.single("HOST"), "a.example");
}

TEST(Headers, ValueOfTheMapItselfCanBeAppended) {
    Headers h;
    h.append("a", std::string(100, 'v'));
    for (int i = 0; i < 50; ++i) {
        // The view points into the map's own storage and is fetched anew in each round, because
        // the append may move that storage. The append itself must cope with a source that moves
        // while it is being copied.
        const std::string_view v = *h.get("a");
        ASSERT_TRUE(h.append("b", v));  // may grow the arena while reading from it
    }
    EXPECT_EQ(h.count("b"), 50u);
    for (auto v : h.get_all("b")) EXPECT_EQ(v, std::string(100, 'v'));
    ASSERT_TRUE(h.set("a", *h.get("b")));
    EXPECT_EQ(h.get("a"), std::string(100, 'v'));
    Headers names;
    names.append("x-first-custom-name", "1");
    // Name and value both come from the map that is being extended; 40 copies and the original
    // make 41.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(names.append(names.name_at(0), names.value_at(0)));
    EXPECT_EQ(names.count("x-first-custom-name"), 41u);
}

TEST(Headers, RepeatedReplacementCompactsWithoutLosingValues) {
    Headers h;
    h.append("keep", "kept value");
    // The values written add up to 86,890 characters, of which only the last 44 are still in use.
    // Replaced text must be reclaimed without disturbing the other field.
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(h.set("counter", std::to_string(i) + std::string(40, '.')));
    EXPECT_EQ(h.get("keep"), "kept value");
    EXPECT_EQ(h.get("counter"), "1999" + std::string(40, '.'));
    EXPECT_EQ(h.size(), 2u);
}

TEST(Headers, ClearKeepsNothingAndEqualityIsOrdered) {
    Headers a, b;
    a.append("x", "1");
    a.append("y", "2");
    b.append("X", "1");
    b.append("Y", "2");
    // Names are compared in their stored lower case, so X equals x. The map c holds the same
    // fields in the other order and is not equal.
    EXPECT_EQ(a, b);
    Headers c;
    c.append("y", "2");
    c.append("x", "1");
    EXPECT_FALSE(a == c);
    a.clear();
    EXPECT_TRUE(a.empty());
    EXPECT_FALSE(a.get("x"));
}

TEST(Headers, SensitiveFlagTravelsWithTheField) {
    Headers h;
    h.append("authorization", "Basic abc", true);
    h.append("x", "y");
    EXPECT_TRUE(h[0].sensitive);
    EXPECT_FALSE(h[1].sensitive);
    h.set_sensitive(1, true);
    EXPECT_TRUE(h[1].sensitive);
}

}  // namespace

// The map answers lookups of absent names without a scan; after any sequence of changes its
// answers must still be those of a plain list of fields.
TEST(Headers, LookupsAgreeWithAPlainListAfterAnySequenceOfChanges) {
    // Known and unknown names in mixed spellings, so that lookups by token and by text both meet
    // differences in case.
    const std::vector<std::string_view> names = {
        "host",           "Connection",  "upgrade",    "te", "x-zelgate-revision", "x-forwarded-for",
        "content-length", "x-unknown-a", "X-Unknown-B"};
    // The model stores names in lower case as the map does, so plain string equality is enough
    // from here on.
    const auto lower = [](std::string_view v) {
        std::string s(v);
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    Headers h;
    std::vector<std::pair<std::string, std::string>> model;
    // A fixed seed gives the same sequence in every run, so a reported step number can be reached
    // again.
    std::uint32_t seed = 12345;
    const auto next = [&](std::uint32_t n) {
        // Unsigned arithmetic wraps by definition. The shift drops the low bits, which repeat
        // quickly in a generator of this kind. The argument n must not be zero, as it is the
        // divisor.
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    for (int step = 0; step < 3000; ++step) {
        const std::string_view name = names[next(static_cast<std::uint32_t>(names.size()))];
        const std::string value = "v" + std::to_string(step);
        // Append has two of the seven outcomes, so the map tends to gather fields and repeated
        // names before others are removed.
        switch (next(7)) {
            case 0:
            case 1:
                ASSERT_TRUE(h.append(name, value));
                model.emplace_back(lower(name), value);
                break;
            case 2: {
                ASSERT_TRUE(h.set(name, value));
                const auto first =
                    std::find_if(model.begin(), model.end(), [&](auto& f) { return f.first == lower(name); });
                if (first == model.end()) {
                    model.emplace_back(lower(name), value);
                } else {
                    first->second = value;
                    // Nothing before the first match is erased, so that element never moves and
                    // its address singles it out while the later duplicates go.
                    std::erase_if(model, [&](auto& f) { return f.first == lower(name) && &f != &*first; });
                }
                break;
            }
            case 3:
                EXPECT_EQ(h.remove(name), static_cast<std::size_t>(
                                              std::erase_if(model, [&](auto& f) { return f.first == lower(name); })));
                break;
            case 4: {
                const std::string dropped = lower(names[next(static_cast<std::uint32_t>(names.size()))]);
                h.remove_if([&](const Headers::Field& f) { return f.name == dropped; });
                std::erase_if(model, [&](auto& f) { return f.first == dropped; });
                break;
            }
            case 5:
                // An empty model would make the generator divide by zero and leaves no index to
                // remove.
                if (!model.empty()) {
                    const std::size_t i = next(static_cast<std::uint32_t>(model.size()));
                    h.remove_at(i);
                    model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
                }
                break;
            default:
                // A clear comes about once in 56 steps. Otherwise the map is replaced by a copy of
                // itself, so whatever it uses to answer for absent names has to survive copying.
                if (next(8) == 0) {
                    h.clear();
                    model.clear();
                } else {
                    h = Headers(h);
                }
        }
        // Computed afresh from the model: the flag answer must turn false again once the last
        // hop-by-hop field is gone.
        bool hop = false;
        for (const auto& f : model) hop = hop || (http::token_flags(http::lookup_token(f.first)) & http::kHopByHop);
        ASSERT_EQ(h.any_flag(http::kHopByHop), hop) << "step " << step;
        for (const auto& n : names) {
            // These views point into the model's strings, which do not change during the checks.
            std::vector<std::string_view> values;
            for (const auto& f : model) {
                if (f.first == lower(n)) values.push_back(f.second);
            }
            ASSERT_EQ(h.get_all(n), values) << n << " at step " << step;
            ASSERT_EQ(h.count(n), values.size()) << n << " at step " << step;
            ASSERT_EQ(h.contains(n), !values.empty()) << n << " at step " << step;
        }
    }
}
