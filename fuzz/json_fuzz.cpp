// Fuzzes the JSON lexer and readers. Any input must be read without crashing, and:
// - the plain and path-tracked readers report the same message and position;
// - a record or value that was read, written in any form and read again, is unchanged;
// - when both the text reader and the value reader accept an input, they read the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.h"
#include "json/value.h"
#include "json/write.h"
#include "net/json.h"

namespace fuzz {

// The enumerator is spelled auto_ because auto is a C++ keyword; the schema below maps it to the
// JSON string "auto".
enum class Mode { on, off, auto_ };

struct Inner {
    std::uint16_t port = 80;
    bool tls = false;
    friend bool operator==(const Inner&, const Inner&) = default;
};

// Mixes integer widths, optionals, containers and nested records so that one document exercises
// many kinds of field. The defaulted comparison decides every round trip, so a field added here
// must also go into the schema, or a value it holds is lost on writing and never checked.
struct Item {
    std::string id;
    std::uint8_t small = 1;
    std::uint32_t limit = 0;
    std::uint64_t size = 4;
    std::int64_t offset = 0;
    double ratio = 0.5;
    std::optional<std::string> note;
    // Holds a value by default, unlike note. A record read with an empty timeout must therefore be
    // written so that it reads back as empty rather than as 10.
    std::optional<std::uint64_t> timeout = 10;
    std::vector<std::string> tags;
    std::map<std::string, std::string> labels;
    std::map<std::uint16_t, Inner> pages;
    Mode mode = Mode::on;
    std::optional<Inner> inner;
    std::string name;
    std::optional<net::SocketAddress> listen;
    std::optional<net::IpAddress> ip;
    friend bool operator==(const Item&, const Item&) = default;
};

struct Doc {
    std::uint64_t revision = 0;
    std::vector<Item> items;
    std::optional<Mode> mode;
    friend bool operator==(const Doc&, const Doc&) = default;
};

// Runs after the record is read because the rule joins two fields: {"tls":true,"port":0} is
// refused, while either value alone passes.
inline bool check_inner(json::Reader& reader, Inner& inner) {
    if (inner.tls && inner.port == 0) return reader.fail("tls needs a port");
    return true;
}

// The result depends on another field, mode: with auto_ an absent inner becomes port 80 without
// TLS, otherwise it stays empty.
inline void default_inner(Item& item) {
    if (item.mode == Mode::auto_) item.inner = Inner{};
}

}  // namespace fuzz

// The schemas are specialized before the templates and the entry point below use them, since a
// specialization must be declared before its first implicit instantiation. That is why namespace
// fuzz is closed here and only its members are named.
template <>
inline constexpr auto json::schema<fuzz::Mode> = json::enumeration<fuzz::Mode>({
    {fuzz::Mode::on, "on"},
    {fuzz::Mode::off, "off"},
    {fuzz::Mode::auto_, "auto"},
});

template <>
inline constexpr auto json::schema<fuzz::Inner> =
    json::record<fuzz::Inner>("Inner", json::field<&fuzz::Inner::port>("port"), json::field<&fuzz::Inner::tls>("tls"))
        .after_read<&fuzz::check_inner>();

template <>
inline constexpr auto json::schema<fuzz::Item> = json::record<fuzz::Item>(
    "Item", json::field<&fuzz::Item::id>("id", json::required), json::field<&fuzz::Item::small>("small"),
    json::field<&fuzz::Item::limit>("limit"), json::field<&fuzz::Item::size>("size", json::usize),
    json::field<&fuzz::Item::offset>("offset"), json::field<&fuzz::Item::ratio>("ratio"),
    json::field<&fuzz::Item::note>("note", json::omit_if_none), json::field<&fuzz::Item::timeout>("timeout"),
    json::field<&fuzz::Item::tags>("tags", json::omit_if_empty), json::field<&fuzz::Item::labels>("labels"),
    json::field<&fuzz::Item::pages>("pages"), json::field<&fuzz::Item::mode>("mode"),
    json::field<&fuzz::Item::inner>("inner", json::when_absent<&fuzz::default_inner>),
    json::field<&fuzz::Item::name>("name", json::alias("title")), json::field<&fuzz::Item::listen>("listen"),
    json::field<&fuzz::Item::ip>("ip"));

template <>
inline constexpr auto json::schema<fuzz::Doc> =
    json::record<fuzz::Doc>("Doc", json::field<&fuzz::Doc::revision>("revision"),
                            json::field<&fuzz::Doc::items>("items"), json::field<&fuzz::Doc::mode>("mode"))
        .skip_unknown();

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

template <class T>
bool read(std::string_view text, T& out, json::ReadError& error, bool tracked) {
    return json::read_text(text, out, error, json::TextOptions{json::Input::bytes, tracked});
}

// Takes the value through three routes, compact text, pretty text and a value tree, each into a
// fresh object so that nothing left from an earlier read can hide a lost field.
template <class T>
void check_round_trip(const T& value) {
    const std::string compact = json::to_compact(value);
    const std::string pretty = json::to_pretty(value);
    json::ReadError error;
    T again{};
    require(read(compact, again, error, false) && again == value);
    // Comparing the text as well catches what == cannot see, such as a ratio of -0.0 coming back
    // as 0.0.
    require(json::to_compact(again) == compact);
    T from_pretty{};
    require(read(pretty, from_pretty, error, true) && from_pretty == value);
    T from_tree{};
    require(json::read_value(json::to_value(value), from_tree, error) && from_tree == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    boost::json::value tree;
    json::ReadError tree_error;
    // The generic tree is read without any schema, so it can succeed on input that Doc refuses.
    const bool parsed = read(text, tree, tree_error, false);
    if (parsed) {
        const std::string compact = json::to_compact(tree);
        boost::json::value again;
        require(read(compact, again, tree_error, true));
        require(json::to_compact(again) == compact);
    }

    fuzz::Doc plain;
    fuzz::Doc tracked;
    json::ReadError plain_error;
    json::ReadError tracked_error;
    const bool plain_ok = read(text, plain, plain_error, false);
    const bool tracked_ok = read(text, tracked, tracked_error, true);
    // Both readers must agree on acceptance first; the branches below test only plain_ok and rely
    // on it holding for both.
    require(plain_ok == tracked_ok);
    if (!plain_ok) {
        require(plain_error.message == tracked_error.message);
        require(plain_error.position == tracked_error.position);
        // Only the tracked reader may report a path, so the path is the one part of the errors
        // that differs.
        require(!plain_error.path && tracked_error.path);
    } else {
        require(plain == tracked);
        // Checking one record is enough, as the line above proved the two equal.
        check_round_trip(plain);
    }

    if (parsed) {
        fuzz::Doc from_tree;
        json::ReadError value_error;
        const bool value_ok = json::read_value(tree, from_tree, value_error);
        require(value_ok || !value_error.message.empty());
        // Acceptance may differ between the two readers, so records are compared only when both
        // succeed.
        if (value_ok && plain_ok) require(from_tree == plain);
    }
    return 0;
}
