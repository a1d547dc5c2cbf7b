/*
 * Tests the small parts of a message: method, request target, status and the extensions map that
 * holds one value per type. The first three are checked against tables of input and expected
 * result. The extensions tests use value types made for the purpose: one counts its live objects,
 * one is large, and a numbered family supplies many distinct types. With these they follow values
 * through insertion, replacement, moves and removal.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "http/extensions.h"
#include "http/method.h"
#include "http/status.h"
#include "http/target.h"

namespace {

TEST(Method, ParsesRegisteredAndExtensionMethods) {
    EXPECT_EQ(http::Method::parse("GET")->kind(), http::MethodKind::get);
    EXPECT_EQ(http::Method::parse("DELETE")->name(), "DELETE");
    auto purge = http::Method::parse("PURGE");
    ASSERT_TRUE(purge);
    EXPECT_EQ(purge->kind(), http::MethodKind::other);
    EXPECT_EQ(purge->name(), "PURGE");
    // Lower-case "get" is a valid token and parses as some other method, so the result may be
    // dereferenced. The two texts below are no tokens and give nothing.
    EXPECT_FALSE(http::Method::parse("get")->kind() == http::MethodKind::get);  // methods are case-sensitive
    EXPECT_FALSE(http::Method::parse("BAD METHOD"));
    EXPECT_FALSE(http::Method::parse(""));
    EXPECT_TRUE(http::Method(http::MethodKind::head).is_safe());
    EXPECT_FALSE(http::Method(http::MethodKind::post).is_safe());
}

TEST(Target, RecognisesTheFourForms) {
    struct Case {
        std::string target;
        http::TargetForm form;
        std::string authority, path, query, path_and_query;
    };
    const Case cases[] = {
        {"/a/b?x=1", http::TargetForm::origin, "", "/a/b", "x=1", "/a/b?x=1"},
        {"/", http::TargetForm::origin, "", "/", "", "/"},
        {"http://example.com:8080/p?q", http::TargetForm::absolute, "example.com:8080", "/p", "q", "/p?q"},
        {"https://example.com", http::TargetForm::absolute, "example.com", "", "", "/"},
        {"http://h/p#frag", http::TargetForm::absolute, "h", "/p", "", "/p"},
        {"example.com:443", http::TargetForm::authority, "example.com:443", "", "", "/"},
        {"*", http::TargetForm::asterisk, "", "", "", "*"},
        {"", http::TargetForm::invalid, "", "", "", "/"},
        {"a/b", http::TargetForm::invalid, "", "", "", "/"},
    };
    for (const auto& c : cases) {
        const auto p = http::parse_target(c.target);
        EXPECT_EQ(p.form, c.form) << c.target;
        EXPECT_EQ(p.authority, c.authority) << c.target;
        EXPECT_EQ(p.path, c.path) << c.target;
        EXPECT_EQ(p.query, c.query) << c.target;
        EXPECT_EQ(http::path_and_query(c.target), c.path_and_query) << c.target;
    }
}

TEST(Status, ReasonsAndBodylessStatuses) {
    EXPECT_EQ(http::reason_phrase(200), "OK");
    EXPECT_EQ(http::reason_phrase(431), "Request Header Fields Too Large");
    EXPECT_EQ(http::reason_phrase(799), "");
    // The whole 1xx range is bodyless, so both of its ends are tried; 205 in the next line is not
    // treated as bodyless.
    for (int s : {100, 101, 199, 204, 304}) EXPECT_TRUE(http::status_has_no_body(static_cast<std::uint16_t>(s))) << s;
    for (int s : {200, 205, 301, 404, 500}) EXPECT_FALSE(http::status_has_no_body(static_cast<std::uint16_t>(s))) << s;
}

// Each constructor adds one and the destructor takes one away, so a moved-from object also counts
// until it is destroyed. Declaring the move constructor removes the copy constructor, so the map
// has to move these values. The counter must outlive every object that points to it.
struct Counted {
    explicit Counted(int* live, int v = 0) : live(live), value(v) { ++*live; }
    Counted(Counted&& o) noexcept : live(o.live), value(o.value) { ++*live; }
    ~Counted() { --*live; }
    int* live;
    int value;
};

// Large, and with a string member, so it needs a real move and a destructor call, not just a copy
// of its bytes.
struct Big {
    char bytes[200] = {};
    std::string text;
};

TEST(Extensions, OneValuePerTypeAndInsertReplaces) {
    int live = 0;
    {
        http::Extensions ext;
        EXPECT_TRUE(ext.empty());
        ext.insert(Counted(&live, 1));
        ext.insert(std::string("text"));
        ext.insert(Counted(&live, 2));
        // The temporaries are gone by now and the second Counted has replaced the first, so one
        // object is alive, not two.
        EXPECT_EQ(live, 1);
        EXPECT_EQ(ext.size(), 2u);
        EXPECT_EQ(ext.get<Counted>()->value, 2);
        EXPECT_EQ(*ext.get<std::string>(), "text");
        EXPECT_FALSE(ext.get<int>());
        auto taken = ext.take<std::string>();
        EXPECT_EQ(taken, "text");
        EXPECT_FALSE(ext.contains<std::string>());
        EXPECT_TRUE(ext.remove<Counted>());
        EXPECT_EQ(live, 0);
        // Left in place on purpose, so that the end of the scope has something to destroy.
        ext.insert(Counted(&live, 3));
    }
    EXPECT_EQ(live, 0);  // destroyed with the map
}

TEST(Extensions, LargeValuesManyTypesAndMoves) {
    int live = 0;
    http::Extensions ext;
    Big big;
    big.text = std::string(100, 'b');
    ext.insert(big);
    ext.insert(std::make_shared<int>(7));
    ext.insert(Counted(&live, 9));
    ext.insert(1.5);
    ext.insert(std::uint8_t{1});
    ext.insert(std::int64_t{-4});
    ext.insert(std::string("s"));
    ext.insert(char{'c'});
    ext.insert(short{5});  // beyond the first slots: the map grows
    EXPECT_EQ(ext.size(), 9u);

    http::Extensions moved(std::move(ext));
    // The move must leave the source empty, so its values cannot be destroyed twice.
    EXPECT_TRUE(ext.empty());
    EXPECT_EQ(moved.get<Big>()->text, std::string(100, 'b'));
    EXPECT_EQ(**moved.get<std::shared_ptr<int>>(), 7);
    EXPECT_EQ(moved.get<Counted>()->value, 9);
    EXPECT_EQ(*moved.get<short>(), 5);
    EXPECT_EQ(live, 1);

    http::Extensions other;
    other.insert(Counted(&live, 10));
    // The assignment has to destroy the value 10 held by the target and take over 9; a count of
    // two would mean the old one was leaked.
    other = std::move(moved);
    EXPECT_EQ(live, 1);
    EXPECT_EQ(other.get<Counted>()->value, 9);
    other.clear();
    EXPECT_EQ(live, 0);
    EXPECT_TRUE(other.empty());
    // A cleared map must be usable again.
    other.insert_new(std::string("again"));
    EXPECT_EQ(*other.get<std::string>(), "again");
}

// Each N makes a separate type, and the stored number shows whether a lookup returned the value of
// the right one.
template <int N>
struct Tag {
    int value = N;
};

template <int N>
void expect_held(const http::Extensions& ext, bool held) {
    const Tag<N>* value = ext.get<Tag<N>>();
    EXPECT_EQ(value != nullptr, held) << "type " << N;
    if (value != nullptr) {
        EXPECT_EQ(value->value, N);
    }
}

// Removing one value type (its slot refilled from the end) must leave every other findable.
TEST(Extensions, EveryHeldTypeStaysFoundWhileOthersAreRemoved) {
    constexpr int kTypes = 16;
    http::Extensions ext;
    [&]<int... N>(std::integer_sequence<int, N...>) {
        (ext.insert(Tag<N>{}), ...);
    }(std::make_integer_sequence<int, kTypes>{});
    std::array<bool, kTypes> held;
    held.fill(true);
    const auto check = [&] {
        [&]<int... N>(std::integer_sequence<int, N...>) {
            (expect_held<N>(ext, held[N]), ...);
        }(std::make_integer_sequence<int, kTypes>{});
        // The type numbered 16 is never inserted, so each check also looks for one absent type.
        EXPECT_FALSE(ext.contains<Tag<kTypes>>());
    };
    check();
    // Removed in an order that moves the last slot into a freed one each time.
    const auto remove = [&]<int N>(std::integral_constant<int, N>) {
        EXPECT_TRUE(ext.remove<Tag<N>>());
        held[N] = false;
        check();
    };
    remove(std::integral_constant<int, 0>{});
    remove(std::integral_constant<int, 7>{});
    // With values in insertion order, removing 0 has brought 15 into its slot, so this removes a
    // value that has already moved once.
    remove(std::integral_constant<int, 15>{});
    remove(std::integral_constant<int, 3>{});
    // take must free the slot just as remove does.
    EXPECT_TRUE(ext.take<Tag<9>>().has_value());
    held[9] = false;
    check();
    ext.clear();
    held.fill(false);
    check();
    ext.insert(Tag<5>{});
    held[5] = true;
    check();
}

}  // namespace
