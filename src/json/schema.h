#pragma once
// Record schemas and value traits: how every record and value type is read from and written to
// JSON. A record declares one field table, `json::schema<T>`, next to its struct (see
// src/json/README.md); the readers and writers of every flavour are generated from it. Other
// value types plug in by specialising `json::Traits<T>`.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace boost::json {
class value;
}

namespace json {

class Reader;
class Writer;

// How a type is read and written. Specialise it for a value type of your own:
//   static bool read(json::Reader&, T&);        // false after the reader recorded an error
//   static void write(json::Writer&, const T&);
// Records and enumerations get theirs from `json::schema<T>`.
template <class T>
struct Traits;

// ---------------------------------------------------------------------------------------------
// Type-erased descriptions used by the readers and writers.

inline constexpr std::size_t kMaxRecordFields = 128;

struct RecordInfo;

// What a value is, for documentation generated from the schemas (the readers do not use it).
enum class TypeKind : std::uint8_t {
    boolean,
    unsigned_integer,
    signed_integer,
    number,
    string,
    array,
    map,
    record,
    enumeration,
    optional,  // null, or the element type
    named,     // a text form of its own, described by `name`
    any,       // any JSON value
};

struct TypeInfo {
    TypeKind kind = TypeKind::any;
    std::string_view name{};                  // integers: "u16" and so on; named: what the text is
    std::int64_t min = 0;                     // signed integers
    std::uint64_t max = 0;                    // integers
    const TypeInfo* element = nullptr;        // array element, map value, optional value
    bool numeric_keys = false;                // a map whose keys are unsigned decimal text
    const RecordInfo* record = nullptr;       // records
    std::span<const std::string_view> names{};  // enumerations, in declaration order
};

// The description of T: `TypeOf<T>::value`. A value type with traits of its own describes itself
// in them with `static constexpr std::string_view kDescription` (a text form) or `using Wire = W`
// (read and written as the record W); without either it is any value.
template <class T>
struct TypeOf;

// TypeOf<T>::value, looked up only when called: a field's description is read after every
// schema of the program is declared, so a record may hold itself (a tree) or a record whose
// schema comes later.
template <class T>
const TypeInfo& type_of() {
    return TypeOf<T>::value;
}

struct FieldInfo {
    std::string_view key;
    std::string_view alias;  // a second key accepted when reading; never written
    bool required = false;
    bool (*read)(Reader&, void* record) = nullptr;
    void (*write)(Writer&, const void* record) = nullptr;
    bool (*omit)(const void* record) = nullptr;  // the writer leaves the member out when true
    void (*absent)(void* record) = nullptr;      // called when the key was absent
    const TypeInfo& (*type)() = nullptr;         // what the member holds
};

struct RecordInfo {
    std::string_view name;  // messages say "struct <name>"
    std::span<const FieldInfo> fields;
    bool skip_unknown = false;  // unknown keys are skipped instead of refused
    void (*reset)(void* record) = nullptr;
    bool (*after_read)(Reader&, void* record) = nullptr;
    void (*write_default)(Writer&) = nullptr;  // writes a default-constructed record
};

// The key type of a map: text, or an unsigned integer written as decimal text.
struct MapKeyInfo {
    bool numeric = false;
    std::uint64_t max = 0;
    std::string_view expected;
};

enum class Kind : std::uint8_t { null, boolean, number, string, array, object, invalid };

class ElementSink {
public:
    [[nodiscard]] virtual bool element(Reader& reader) = 0;

protected:
    ~ElementSink() = default;
};

class EntrySink {
public:
    // `text` is the key (string keys; valid until the next read); `number` its value (numeric keys).
    [[nodiscard]] virtual bool entry(Reader& reader, std::string_view text, std::uint64_t number) = 0;

protected:
    ~EntrySink() = default;
};

// ---------------------------------------------------------------------------------------------
// The reading side of every flavour. Each call reads exactly one value; a call that returns
// false has recorded the error, and the caller must return false at once.

class Reader {
public:
    virtual ~Reader() = default;

    template <class T>
    [[nodiscard]] bool read(T& value) {
        return Traits<T>::read(*this, value);
    }

    // The kind of the next value, without reading it (Kind::invalid: no value can start here).
    virtual Kind peek() = 0;
    // Reads a null if one is next (was_null true); otherwise reads nothing.
    [[nodiscard]] virtual bool null(bool& was_null) = 0;
    [[nodiscard]] virtual bool boolean(bool& out) = 0;
    // The view stays valid until the next read. `expected` names the wanted value in the
    // invalid-type message ("a string", "socket address").
    [[nodiscard]] virtual bool string(std::string_view& out, std::string_view expected) = 0;
    [[nodiscard]] virtual bool unsigned_integer(std::uint64_t& out, std::uint64_t max, std::string_view expected) = 0;
    [[nodiscard]] virtual bool signed_integer(std::int64_t& out, std::int64_t min, std::int64_t max,
                                              std::string_view expected) = 0;
    [[nodiscard]] virtual bool floating(double& out, std::string_view expected) = 0;
    [[nodiscard]] virtual bool record(const RecordInfo& info, void* object) = 0;
    // A variant named by a string or by a one-key object with a null value; `index` into `names`.
    [[nodiscard]] virtual bool enumeration(std::span<const std::string_view> names, std::size_t& index) = 0;
    [[nodiscard]] virtual bool sequence(ElementSink& sink, std::string_view expected) = 0;
    [[nodiscard]] virtual bool map(EntrySink& sink, const MapKeyInfo& key) = 0;
    // Any value, as a JSON value tree.
    [[nodiscard]] virtual bool any(boost::json::value& out) = 0;
    // Consumes the next value, whatever it is.
    [[nodiscard]] virtual bool skip() = 0;
    // Records a data error about the value read last and returns false. Called from a record's
    // after-read step, the error belongs to the record and takes the position of the enclosing
    // value's end.
    [[nodiscard]] virtual bool fail(std::string message) = 0;
};

// ---------------------------------------------------------------------------------------------
// The writing side: compact text, pretty text or a JSON value. Writers never fail.

class Writer {
public:
    virtual ~Writer() = default;

    template <class T>
    void write(const T& value) {
        Traits<T>::write(*this, value);
    }

    virtual void null() = 0;
    virtual void boolean(bool value) = 0;
    virtual void unsigned_integer(std::uint64_t value) = 0;
    virtual void signed_integer(std::int64_t value) = 0;
    virtual void floating(double value) = 0;  // not finite: null
    virtual void string(std::string_view value) = 0;
    virtual void begin_object() = 0;
    virtual void key(std::string_view key) = 0;
    virtual void end_object() = 0;
    virtual void begin_array() = 0;
    virtual void end_array() = 0;
};

void write_record(Writer& writer, const RecordInfo& info, const void* object);

// ---------------------------------------------------------------------------------------------
// Field options.

struct Required {};
// The key must be present (object form) or reached (array form).
inline constexpr Required required{};

struct Usize {};
// An unsigned member whose messages call it "usize" rather than by its width.
inline constexpr Usize usize{};

struct Alias {
    std::string_view name;
};
// A second key that fills the same member when reading; listed after the key in messages.
constexpr Alias alias(std::string_view name) { return Alias{name}; }

struct OmitIfNone {};
// The writer leaves an empty std::optional member out (no key, no null).
inline constexpr OmitIfNone omit_if_none{};

struct OmitIfEmpty {};
// The writer leaves a member out when `member.empty()`.
inline constexpr OmitIfEmpty omit_if_empty{};

template <auto Fn>
struct OmitIf {};
// The writer leaves the member out when `Fn(const M&)` is true.
template <auto Fn>
inline constexpr OmitIf<Fn> omit_if{};

template <auto Fn>
struct ReadWith {};
// Reads the member with `bool Fn(json::Reader&, M&)` instead of Traits<M>.
template <auto Fn>
inline constexpr ReadWith<Fn> read_with{};

template <auto Fn>
struct WriteWith {};
// Writes the member's value with `void Fn(json::Writer&, const M&)` instead of Traits<M>.
template <auto Fn>
inline constexpr WriteWith<Fn> write_with{};

template <auto Fn>
struct WhenAbsent {};
// Called as `void Fn(T& record)` after reading when the key was absent (or the array form
// ended before the member), after every present member was read.
template <auto Fn>
inline constexpr WhenAbsent<Fn> when_absent{};

namespace detail {

template <class P>
struct member_pointer;
template <class T, class M>
struct member_pointer<M T::*> {
    using record = T;
    using member = M;
};

template <auto Member>
using record_of = typename member_pointer<decltype(Member)>::record;
template <auto Member>
using member_of = typename member_pointer<decltype(Member)>::member;

// Finds the option Tag<Fn> among Options.
template <template <auto> class Tag, class... Options>
struct pick {
    static constexpr bool found = false;
};
template <template <auto> class Tag, auto Fn, class... Rest>
struct pick<Tag, Tag<Fn>, Rest...> {
    static constexpr bool found = true;
    static constexpr auto value = Fn;
};
template <template <auto> class Tag, class First, class... Rest>
struct pick<Tag, First, Rest...> : pick<Tag, Rest...> {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept unsigned_number = std::unsigned_integral<T> && !std::same_as<T, bool> && !std::same_as<T, char8_t> &&
                          !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;
template <class T>
concept signed_number = std::signed_integral<T> && !std::same_as<T, char> && !std::same_as<T, wchar_t>;

[[nodiscard]] bool read_usize(Reader& reader, std::uint64_t& out);

template <class M>
[[nodiscard]] bool read_as_usize(Reader& reader, M& member) {
    if constexpr (is_optional<M>::value) {
        bool was_null = false;
        if (!reader.null(was_null)) return false;
        if (was_null) {
            member.reset();
            return true;
        }
        if (!member) member.emplace();
        return read_as_usize(reader, *member);
    } else {
        static_assert(unsigned_number<M> && sizeof(M) == 8, "json::usize needs a 64-bit unsigned member");
        std::uint64_t value = 0;
        if (!read_usize(reader, value)) return false;
        member = static_cast<M>(value);
        return true;
    }
}

template <auto Member, class... Options>
bool read_field(Reader& reader, void* record) {
    auto& member = static_cast<record_of<Member>*>(record)->*Member;
    using Custom = pick<ReadWith, Options...>;
    if constexpr (Custom::found) {
        return Custom::value(reader, member);
    } else if constexpr ((std::is_same_v<Options, Usize> || ...)) {
        return read_as_usize(reader, member);
    } else {
        return reader.read(member);
    }
}

template <auto Member, class... Options>
void write_field(Writer& writer, const void* record) {
    const auto& member = static_cast<const record_of<Member>*>(record)->*Member;
    using Custom = pick<WriteWith, Options...>;
    if constexpr (Custom::found) {
        Custom::value(writer, member);
    } else {
        writer.write(member);
    }
}

template <auto Member, class... Options>
bool omit_field(const void* record) {
    const auto& member = static_cast<const record_of<Member>*>(record)->*Member;
    using Custom = pick<OmitIf, Options...>;
    if constexpr ((std::is_same_v<Options, OmitIfNone> || ...)) {
        if (!member.has_value()) return true;
    }
    if constexpr ((std::is_same_v<Options, OmitIfEmpty> || ...)) {
        if (member.empty()) return true;
    }
    if constexpr (Custom::found) {
        if (Custom::value(member)) return true;
    }
    return false;
}

template <auto Member, auto Fn>
void absent_field(void* record) {
    Fn(*static_cast<record_of<Member>*>(record));
}

template <class T>
void reset_record(void* record) {
    *static_cast<T*>(record) = T{};
}

template <class T>
void write_default_record(Writer& writer);

template <class T, auto Fn>
bool after_read_record(Reader& reader, void* record) {
    return Fn(reader, *static_cast<T*>(record));
}

// A schema that lists every member, in declaration order: T can be brace-initialised from the
// listed member types, and not from one more initialiser.
template <class T, class... Members>
concept lists_every_member =
    requires { T{std::declval<Members>()...}; } && !requires { T{std::declval<Members>()..., {}}; };

template <auto A, auto B>
constexpr bool same_member() {
    if constexpr (std::is_same_v<decltype(A), decltype(B)>) {
        return A == B;
    } else {
        return false;
    }
}

template <auto First, auto... Rest>
constexpr bool members_distinct() {
    if constexpr (sizeof...(Rest) == 0) {
        return true;
    } else {
        return (!same_member<First, Rest>() && ...) && members_distinct<Rest...>();
    }
}

// Called only when a schema is wrong; not being constexpr, it stops compilation there.
inline void schema_error(const char* what) { (void)what; }

}  // namespace detail

// One member of a record: `json::field<&T::member>("key", options...)`.
template <auto Member>
struct Field {
    FieldInfo info;
};

template <auto Member, class... Options>
constexpr Field<Member> field(std::string_view key, Options... options) {
    static_assert(std::is_member_object_pointer_v<decltype(Member)>, "json::field takes a pointer to a data member");
    FieldInfo info;
    info.key = key;
    info.required = (std::is_same_v<Options, Required> || ...);
    (
        [&](const auto& option) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(option)>, Alias>) info.alias = option.name;
        }(options),
        ...);
    info.type = &type_of<detail::member_of<Member>>;
    info.read = &detail::read_field<Member, Options...>;
    info.write = &detail::write_field<Member, Options...>;
    constexpr bool omits = (std::is_same_v<Options, OmitIfNone> || ...) ||
                           (std::is_same_v<Options, OmitIfEmpty> || ...) || detail::pick<OmitIf, Options...>::found;
    if constexpr (omits) info.omit = &detail::omit_field<Member, Options...>;
    using Absent = detail::pick<WhenAbsent, Options...>;
    if constexpr (Absent::found) info.absent = &detail::absent_field<Member, Absent::value>;
    return Field<Member>{info};
}

// A record's schema: its message name and its fields in declaration order.
template <class T, std::size_t N>
struct Record {
    std::string_view name;
    std::array<FieldInfo, N> fields;
    bool skip_unknown_keys = false;
    bool (*after)(Reader&, void*) = nullptr;

    // Unknown keys are skipped, whatever their value, instead of refused.
    constexpr Record skip_unknown() const {
        Record copy = *this;
        copy.skip_unknown_keys = true;
        return copy;
    }

    // `bool Fn(json::Reader&, T&)` runs after the record was read; it refuses the record by
    // returning `reader.fail("message")`.
    template <auto Fn>
    constexpr Record after_read() const {
        Record copy = *this;
        copy.after = &detail::after_read_record<T, Fn>;
        return copy;
    }

    constexpr RecordInfo info() const {
        return RecordInfo{name,  std::span<const FieldInfo>(fields), skip_unknown_keys, &detail::reset_record<T>,
                          after, &detail::write_default_record<T>};
    }
};

template <class T, auto... Members>
constexpr Record<T, sizeof...(Members)> record(std::string_view name, Field<Members>... fields) {
    static_assert(sizeof...(Members) <= kMaxRecordFields, "a json record has at most 128 fields");
    static_assert((std::is_same_v<detail::record_of<Members>, T> && ...),
                  "every field of json::record<T> must be a member of T");
    static_assert(sizeof...(Members) == 0 || detail::members_distinct<Members...>(),
                  "a member is listed twice in a json schema");
    static_assert(detail::lists_every_member<T, detail::member_of<Members>...>,
                  "a json schema must list every member of its record, in declaration order");
    Record<T, sizeof...(Members)> out{name, {fields.info...}};
    for (std::size_t i = 0; i < out.fields.size(); ++i) {
        if (out.fields[i].key.empty()) detail::schema_error("empty key in a json schema");
        for (std::size_t j = 0; j < out.fields.size(); ++j) {
            const FieldInfo& a = out.fields[i];
            const FieldInfo& b = out.fields[j];
            if ((i != j && a.key == b.key) || (!b.alias.empty() && a.key == b.alias) ||
                (i != j && !a.alias.empty() && a.alias == b.alias)) {
                detail::schema_error("a key is named twice in a json schema");
            }
        }
    }
    return out;
}

// An enumeration's schema: each value with its name, in declaration order.
template <class E>
struct Variant {
    E value;
    std::string_view name;
};

template <class E, std::size_t N>
struct Enumeration {
    std::array<E, N> values;
    std::array<std::string_view, N> names;
};

template <class E, std::size_t N>
constexpr Enumeration<E, N> enumeration(const Variant<E> (&variants)[N]) {
    static_assert(std::is_enum_v<E>, "json::enumeration<E> takes an enumeration type");
    Enumeration<E, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        out.values[i] = variants[i].value;
        out.names[i] = variants[i].name;
        for (std::size_t j = 0; j < i; ++j) {
            if (out.names[j] == variants[i].name || out.values[j] == variants[i].value) {
                detail::schema_error("a variant is named twice in a json enumeration");
            }
        }
    }
    return out;
}

// The schema of a record or enumeration; specialise it next to the type:
//   template <> inline constexpr auto json::schema<ns::T> = json::record<ns::T>("T", ...);
struct NoSchema {};
template <class T>
inline constexpr NoSchema schema{};

namespace detail {
template <class S>
struct record_schema : std::false_type {};
template <class T, std::size_t N>
struct record_schema<Record<T, N>> : std::true_type {};
template <class S>
struct enum_schema : std::false_type {};
template <class E, std::size_t N>
struct enum_schema<Enumeration<E, N>> : std::true_type {};
}  // namespace detail

template <class T>
concept with_record_schema = detail::record_schema<std::remove_cvref_t<decltype(schema<T>)>>::value;
template <class T>
concept with_enum_schema = detail::enum_schema<std::remove_cvref_t<decltype(schema<T>)>>::value;

template <with_record_schema T>
inline constexpr RecordInfo record_info = schema<T>.info();

// The name `value` is written as; none for a value outside its enumeration.
template <with_enum_schema E>
constexpr std::optional<std::string_view> name_of(E value) {
    for (std::size_t i = 0; i < schema<E>.values.size(); ++i) {
        if (schema<E>.values[i] == value) return schema<E>.names[i];
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Traits of the built-in value types.

template <with_record_schema T>
struct Traits<T> {
    static bool read(Reader& reader, T& value) { return reader.record(record_info<T>, &value); }
    static void write(Writer& writer, const T& value) { write_record(writer, record_info<T>, &value); }
};

template <with_enum_schema E>
struct Traits<E> {
    static bool read(Reader& reader, E& value) {
        std::size_t index = 0;
        if (!reader.enumeration(std::span<const std::string_view>(schema<E>.names), index)) return false;
        value = schema<E>.values[index];
        return true;
    }
    static void write(Writer& writer, const E& value) {
        if (const auto name = name_of(value)) return writer.string(*name);
        writer.null();  // a value outside the enumeration: a programming error
    }
};

template <>
struct Traits<bool> {
    static bool read(Reader& reader, bool& value) { return reader.boolean(value); }
    static void write(Writer& writer, bool value) { writer.boolean(value); }
};

template <>
struct Traits<std::string> {
    static bool read(Reader& reader, std::string& value) {
        std::string_view text;
        if (!reader.string(text, "a string")) return false;
        value.assign(text);
        return true;
    }
    static void write(Writer& writer, const std::string& value) { writer.string(value); }
};

namespace detail {
template <class T>
constexpr std::string_view unsigned_name() {
    if constexpr (sizeof(T) == 1)
        return "u8";
    else if constexpr (sizeof(T) == 2)
        return "u16";
    else if constexpr (sizeof(T) == 4)
        return "u32";
    else
        return "u64";
}
template <class T>
constexpr std::string_view signed_name() {
    if constexpr (sizeof(T) == 1)
        return "i8";
    else if constexpr (sizeof(T) == 2)
        return "i16";
    else if constexpr (sizeof(T) == 4)
        return "i32";
    else
        return "i64";
}
}  // namespace detail

template <detail::unsigned_number T>
struct Traits<T> {
    static bool read(Reader& reader, T& value) {
        std::uint64_t out = 0;
        if (!reader.unsigned_integer(out, std::numeric_limits<T>::max(), detail::unsigned_name<T>())) return false;
        value = static_cast<T>(out);
        return true;
    }
    static void write(Writer& writer, T value) { writer.unsigned_integer(value); }
};

template <detail::signed_number T>
struct Traits<T> {
    static bool read(Reader& reader, T& value) {
        std::int64_t out = 0;
        if (!reader.signed_integer(out, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                   detail::signed_name<T>())) {
            return false;
        }
        value = static_cast<T>(out);
        return true;
    }
    static void write(Writer& writer, T value) { writer.signed_integer(value); }
};

template <>
struct Traits<double> {
    static bool read(Reader& reader, double& value) { return reader.floating(value, "f64"); }
    static void write(Writer& writer, double value) { writer.floating(value); }
};

// Null is none; anything else is read as T.
template <class T>
struct Traits<std::optional<T>> {
    static bool read(Reader& reader, std::optional<T>& value) {
        bool was_null = false;
        if (!reader.null(was_null)) return false;
        if (was_null) {
            value.reset();
            return true;
        }
        if (!value) value.emplace();
        return reader.read(*value);
    }
    static void write(Writer& writer, const std::optional<T>& value) {
        if (value) {
            writer.write(*value);
        } else {
            writer.null();
        }
    }
};

template <class T>
struct Traits<std::vector<T>> {
    static bool read(Reader& reader, std::vector<T>& value) {
        struct Sink final : ElementSink {
            std::vector<T>& out;
            explicit Sink(std::vector<T>& o) : out(o) {}
            bool element(Reader& r) override { return r.read(out.emplace_back()); }
        } sink(value);
        value.clear();
        return reader.sequence(sink, "a sequence");
    }
    static void write(Writer& writer, const std::vector<T>& value) {
        writer.begin_array();
        for (const T& element : value) writer.write(element);
        writer.end_array();
    }
};

// Maps with text keys or unsigned integer keys (written as decimal text), iterated in key
// order; a key given twice keeps its last value.
template <class K, class V>
    requires std::same_as<K, std::string> || detail::unsigned_number<K>
struct Traits<std::map<K, V>> {
    static bool read(Reader& reader, std::map<K, V>& value) {
        struct Sink final : EntrySink {
            std::map<K, V>& out;
            explicit Sink(std::map<K, V>& o) : out(o) {}
            bool entry(Reader& r, std::string_view text, std::uint64_t number) override {
                if constexpr (std::same_as<K, std::string>) {
                    std::string key(text);  // `text` does not outlive the next read
                    V element{};
                    if (!r.read(element)) return false;
                    out.insert_or_assign(std::move(key), std::move(element));
                } else {
                    (void)text;
                    V element{};
                    if (!r.read(element)) return false;
                    out.insert_or_assign(static_cast<K>(number), std::move(element));
                }
                return true;
            }
        } sink(value);
        value.clear();
        MapKeyInfo key;
        if constexpr (!std::same_as<K, std::string>) {
            key.numeric = true;
            key.max = std::numeric_limits<K>::max();
            key.expected = detail::unsigned_name<K>();
        }
        return reader.map(sink, key);
    }
    static void write(Writer& writer, const std::map<K, V>& value) {
        writer.begin_object();
        for (const auto& [key, element] : value) {
            if constexpr (std::same_as<K, std::string>) {
                writer.key(key);
            } else {
                writer.key(std::to_string(key));
            }
            writer.write(element);
        }
        writer.end_object();
    }
};

// ---------------------------------------------------------------------------------------------
// Type descriptions.

namespace detail {

template <class T>
void write_default_record(Writer& writer) {
    const T value{};
    write_record(writer, record_info<T>, &value);
}

template <class T>
constexpr TypeInfo described_by_traits() {
    if constexpr (requires { Traits<T>::kDescription; }) {
        return TypeInfo{.kind = TypeKind::named, .name = Traits<T>::kDescription};
    } else if constexpr (requires { typename Traits<T>::Wire; }) {
        return TypeOf<typename Traits<T>::Wire>::value;
    } else {
        return TypeInfo{};
    }
}

}  // namespace detail

template <class T>
struct TypeOf {
    static constexpr TypeInfo value = detail::described_by_traits<T>();
};
template <with_record_schema T>
struct TypeOf<T> {
    static constexpr TypeInfo value{.kind = TypeKind::record, .name = schema<T>.name, .record = &record_info<T>};
};
template <with_enum_schema E>
struct TypeOf<E> {
    static constexpr TypeInfo value{.kind = TypeKind::enumeration,
                                    .names = std::span<const std::string_view>(schema<E>.names)};
};
template <>
struct TypeOf<bool> {
    static constexpr TypeInfo value{.kind = TypeKind::boolean};
};
template <>
struct TypeOf<std::string> {
    static constexpr TypeInfo value{.kind = TypeKind::string};
};
template <>
struct TypeOf<double> {
    static constexpr TypeInfo value{.kind = TypeKind::number};
};
template <detail::unsigned_number T>
struct TypeOf<T> {
    static constexpr TypeInfo value{
        .kind = TypeKind::unsigned_integer, .name = detail::unsigned_name<T>(), .max = std::numeric_limits<T>::max()};
};
template <detail::signed_number T>
struct TypeOf<T> {
    static constexpr TypeInfo value{.kind = TypeKind::signed_integer,
                                    .name = detail::signed_name<T>(),
                                    .min = std::numeric_limits<T>::min(),
                                    .max = static_cast<std::uint64_t>(std::numeric_limits<T>::max())};
};
template <class T>
struct TypeOf<std::optional<T>> {
    static constexpr TypeInfo value{.kind = TypeKind::optional, .element = &TypeOf<T>::value};
};
template <class T>
struct TypeOf<std::vector<T>> {
    static constexpr TypeInfo value{.kind = TypeKind::array, .element = &TypeOf<T>::value};
};
template <class K, class V>
struct TypeOf<std::map<K, V>> {
    static constexpr TypeInfo value{
        .kind = TypeKind::map, .element = &TypeOf<V>::value, .numeric_keys = !std::same_as<K, std::string>};
};

}  // namespace json
