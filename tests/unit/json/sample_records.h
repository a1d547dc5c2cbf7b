/*
 * Plain value types for the JSON tests, with a json::schema specialisation for each that ties
 * members to keys and options. Initialisers in the structs supply the values of absent keys, while
 * the schemas decide key names, output order, what is required and what is left out. Doc gathers
 * most of the rules in one tree; Envelope, Binding and Node stand apart to cover skipped keys, a
 * hook for an absent key and recursion. The two hook functions are bound into their schemas by
 * address, so they have to be declared before them. Defaulted equality lets a test compare whole
 * records.
 */
#pragma once
// Small records and enumerations that exercise every generic reading and writing rule.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/schema.h"
#include "net/json.h"

namespace sample {

enum class Color { red, green, blue_sky };
enum class Mode { on, off };

// These defaults differ from the 443 and true set by default_extra, so a test can tell the hook's
// record from a default one.
struct Inner {
    std::uint16_t port = 80;
    bool tls = false;
    friend bool operator==(const Inner&, const Inner&) = default;
};

// Covers the integer widths, both kinds of optional, containers, maps, an enumeration and nested
// records. A new member also needs a field in the schema below, or it is neither read nor written.
struct Item {
    std::string id;
    std::uint8_t small = 1;
    std::uint16_t weight = 1;
    std::uint32_t limit = 0;
    std::uint64_t big = 0;
    // Stored as 64 bits, but the schema marks it as usize, the type name that read errors then
    // give.
    std::uint64_t size = 4;
    std::int64_t offset = 0;
    bool enabled = true;
    // Left out when empty; nothing is lost, since an absent key reads back as empty.
    std::optional<std::string> note;
    // Starts with a value, so the empty state has to be written as null: an absent key would read
    // back as 10.
    std::optional<std::uint64_t> timeout = 10;
    std::vector<std::string> tags;
    std::map<std::string, std::string> labels;
    // JSON keys are strings, so the numbers are converted both ways. The map orders them as
    // numbers, 9 before 10.
    std::map<std::uint16_t, std::string> pages;
    Color color = Color::red;
    Inner inner;
    std::vector<Inner> inners;
    std::string name;
    std::optional<net::SocketAddress> listen;
    friend bool operator==(const Item&, const Item&) = default;
};

// Two required members.
struct Pair {
    std::string a;
    std::string b;
    friend bool operator==(const Pair&, const Pair&) = default;
};

// A defaulted member before a required one.
struct Later {
    bool x = true;
    std::string y;
    friend bool operator==(const Later&, const Later&) = default;
};

// Refused after reading when min > max.
struct Range {
    std::uint32_t min = 0;
    std::uint32_t max = 10;
    friend bool operator==(const Range&, const Range&) = default;
};

struct Doc {
    std::vector<Item> items;
    std::optional<Pair> pair;
    std::optional<Later> later;
    Mode mode = Mode::on;
    std::optional<Range> range;
    friend bool operator==(const Doc&, const Doc&) = default;
};

// Unknown keys are skipped.
struct Envelope {
    std::uint64_t revision = 0;
    Pair pair;
    friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Without an `extra` key, a TLS binding gets a default extra record; null means none.
struct Binding {
    std::string address;
    bool tls = false;
    std::optional<Inner> extra;
    friend bool operator==(const Binding&, const Binding&) = default;
};

// Nests without bound: each node is one level, its list another.
struct Node {
    // A vector may be declared with an element type that is still incomplete, which lets a node
    // hold nodes by value.
    std::vector<Node> children;
    std::optional<Mode> mode;
    friend bool operator==(const Node&, const Node&) = default;
};

// Sees the finished record, defaults included: {"min":11} is refused because max stays 10, while
// equal bounds pass.
inline bool check_range(json::Reader& reader, Range& range) {
    if (range.min > range.max) return reader.fail("min must not exceed max");
    return true;
}

// Depends on tls already holding its final value; when it is false, extra stays empty.
inline void default_extra(Binding& binding) {
    if (binding.tls) binding.extra = Inner{443, true};
}

}  // namespace sample

// A specialisation must be declared before the first use that would instantiate it, so the schemas
// live beside their types in this header.
template <>
inline constexpr auto json::schema<sample::Color> = json::enumeration<sample::Color>({
    {sample::Color::red, "red"},
    {sample::Color::green, "green"},
    {sample::Color::blue_sky, "blue_sky"},
});

template <>
inline constexpr auto json::schema<sample::Mode> = json::enumeration<sample::Mode>({
    {sample::Mode::on, "on"},
    {sample::Mode::off, "off"},
});

template <>
inline constexpr auto json::schema<sample::Inner> = json::record<sample::Inner>(
    "Inner", json::field<&sample::Inner::port>("port"), json::field<&sample::Inner::tls>("tls"));

// The order sets both the output order and the positions when an item is given as an array: ["a"]
// sets id because id comes first.
template <>
inline constexpr auto json::schema<sample::Item> = json::record<sample::Item>(
    "Item", json::field<&sample::Item::id>("id", json::required), json::field<&sample::Item::small>("small"),
    json::field<&sample::Item::weight>("weight"), json::field<&sample::Item::limit>("limit"),
    json::field<&sample::Item::big>("big"), json::field<&sample::Item::size>("size", json::usize),
    json::field<&sample::Item::offset>("offset"), json::field<&sample::Item::enabled>("enabled"),
    json::field<&sample::Item::note>("note", json::omit_if_none), json::field<&sample::Item::timeout>("timeout"),
    json::field<&sample::Item::tags>("tags", json::omit_if_empty), json::field<&sample::Item::labels>("labels"),
    json::field<&sample::Item::pages>("pages"), json::field<&sample::Item::color>("color"),
    json::field<&sample::Item::inner>("inner"), json::field<&sample::Item::inners>("inners"),
    json::field<&sample::Item::name>("name", json::alias("title")), json::field<&sample::Item::listen>("listen"));

template <>
inline constexpr auto json::schema<sample::Pair> = json::record<sample::Pair>(
    "Pair", json::field<&sample::Pair::a>("a", json::required), json::field<&sample::Pair::b>("b", json::required));

template <>
inline constexpr auto json::schema<sample::Later> = json::record<sample::Later>(
    "Later", json::field<&sample::Later::x>("x"), json::field<&sample::Later::y>("y", json::required));

template <>
inline constexpr auto json::schema<sample::Doc> =
    json::record<sample::Doc>("Doc", json::field<&sample::Doc::items>("items"), json::field<&sample::Doc::pair>("pair"),
                              json::field<&sample::Doc::later>("later"), json::field<&sample::Doc::mode>("mode"),
                              json::field<&sample::Doc::range>("range"));

template <>
inline constexpr auto json::schema<sample::Range> =
    json::record<sample::Range>("Range", json::field<&sample::Range::min>("min"),
                                json::field<&sample::Range::max>("max"))
        .after_read<&sample::check_range>();

template <>
inline constexpr auto json::schema<sample::Envelope> =
    json::record<sample::Envelope>("Envelope", json::field<&sample::Envelope::revision>("revision", json::required),
                                   json::field<&sample::Envelope::pair>("pair", json::required))
        .skip_unknown();

// The record name is a free string and need not match the C++ type.
template <>
inline constexpr auto json::schema<sample::Binding> = json::record<sample::Binding>(
    "Wire", json::field<&sample::Binding::address>("address", json::required),
    json::field<&sample::Binding::tls>("tls"),
    json::field<&sample::Binding::extra>("extra", json::when_absent<&sample::default_extra>));

template <>
inline constexpr auto json::schema<sample::Node> = json::record<sample::Node>(
    "Node", json::field<&sample::Node::children>("children"), json::field<&sample::Node::mode>("mode"));
